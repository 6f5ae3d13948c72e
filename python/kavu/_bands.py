"""The band characterisation of the KAVU imager, written by
scripts/band_irradiance.py (do not edit by hand): band number, centre and
full width at half maximum (nm), and the mean extraterrestrial solar
irradiance at 1 au over the band's response (mW cm-2 um-1), from the 2000
ASTM E-490-00 spectrum."""

SOURCE = "2000 ASTM Standard Extraterrestrial Spectrum Reference E-490-00, mean over a Gaussian response of the band's width"

# (band, centre nm, width nm, irradiance mW cm-2 um-1)
BANDS = (
    (0, 412.0, 20.0, 166.56),
    (1, 443.0, 20.0, 186.48),
    (2, 490.0, 20.0, 193.90),
    (3, 510.0, 20.0, 188.71),
    (4, 555.0, 20.0, 185.37),
    (5, 670.0, 20.0, 152.31),
    (6, 765.0, 40.0, 122.39),
    (7, 865.0, 40.0, 97.47),
)
