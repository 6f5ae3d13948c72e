// The band characterisation of the KAVU imager, written by
// scripts/band_irradiance.py (do not edit by hand): centre and full width
// at half maximum of each band's response (nm), and the mean
// extraterrestrial solar irradiance at 1 au over that response
// (mW cm-2 um-1), from the 2000 ASTM E-490-00 spectrum.
#pragma once

// clang-format off
namespace kavu::sample::band_table {

constexpr const char *kSource =
    "2000 ASTM Standard Extraterrestrial Spectrum Reference E-490-00, mean over a Gaussian response of the band's width";
constexpr float kCentre[8] = {412.0f, 443.0f, 490.0f, 510.0f, 555.0f, 670.0f, 765.0f, 865.0f};
constexpr float kWidth[8] = {20.0f, 20.0f, 20.0f, 20.0f, 20.0f, 20.0f, 40.0f, 40.0f};
constexpr float kIrradiance[8] = {166.56f, 186.48f, 193.90f, 188.71f, 185.37f, 152.31f, 122.39f, 97.47f};

}  // namespace kavu::sample::band_table
// clang-format on
