// The swath of a Level-1B product drawn on a latitude/longitude grid, the
// solar zenith angle as colour: a picture to look at rather than read.
#pragma once

#include <string>
#include <vector>

#include "quicklook.h"

namespace kavu::tool {

// latitude, longitude, zenith: [lines][pixels], degrees, NaN where there is
// no value.  width: of the whole picture in pixels (the height follows from
// the swath's extent).  The map is equirectangular, its x axis scaled by the
// cosine of the central latitude so that shapes near the swath keep their
// proportions; the graticule is labelled in degrees; the colour scale runs
// over the zenith angles present (rounded outwards to 5 degrees) with a
// labelled colour bar.  Every cell of four neighbouring pixels is filled as
// two triangles with the zenith angle interpolated, so the swath has no holes
// where its pixels spread apart at the scan's edges; isolines every 5
// degrees.  The caption goes above the map.
Image swath_map(const std::vector<float> &latitude, const std::vector<float> &longitude,
                const std::vector<float> &zenith, int lines, int pixels, int width, const std::string &caption);

// Text drawn with the map's 5 x 7 pixel font, each font pixel scale x scale
// (characters the font lacks are left blank).
void draw_text(Image &img, int x, int y, const std::string &text, int scale, const unsigned char rgb[3]);

}  // namespace kavu::tool
