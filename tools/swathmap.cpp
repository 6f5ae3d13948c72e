/*
 * Draws a located swath as a map picture coloured by zenith angle. swath_map first finds the
 * ranges of latitude, longitude and angle, derives the margins and the degree-to-pixel scale from
 * them, and then paints in layers, each over the one before: background, graticule, filled cells,
 * isolines, outline, frame, colour bar and caption. The small helpers above it do the painting
 * through put and shade, which clip to the image, so callers may compute positions outside it.
 * Changing the order of the layers changes what stays visible.
 */
#include "swathmap.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>

#include "common.h"

namespace kavu::tool {

namespace {

// ---- A 5 x 7 pixel font: seven rows of five bits per character ------------

struct Glyph {
    char c;
    // Top row first; draw_text tests bit 0x10 for the leftmost column and moves right from there.
    uint8_t rows[7];
};

constexpr Glyph kFont[] = {
    {'A', {0x0e, 0x11, 0x11, 0x1f, 0x11, 0x11, 0x11}}, {'B', {0x1e, 0x11, 0x11, 0x1e, 0x11, 0x11, 0x1e}},
    {'C', {0x0e, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0e}}, {'D', {0x1e, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1e}},
    {'E', {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x1f}}, {'F', {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x10}},
    {'G', {0x0e, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0f}}, {'H', {0x11, 0x11, 0x11, 0x1f, 0x11, 0x11, 0x11}},
    {'I', {0x0e, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0e}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0c}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1f}},
    {'M', {0x11, 0x1b, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0e, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e}}, {'P', {0x1e, 0x11, 0x11, 0x1e, 0x10, 0x10, 0x10}},
    {'Q', {0x0e, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0d}}, {'R', {0x1e, 0x11, 0x11, 0x1e, 0x14, 0x12, 0x11}},
    {'S', {0x0f, 0x10, 0x10, 0x0e, 0x01, 0x01, 0x1e}}, {'T', {0x1f, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0a, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0a}}, {'X', {0x11, 0x11, 0x0a, 0x04, 0x0a, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x0a, 0x04, 0x04, 0x04, 0x04}}, {'Z', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1f}},
    {'0', {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}}, {'1', {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'2', {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}}, {'3', {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e}},
    {'4', {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}}, {'5', {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e}},
    {'6', {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}}, {'7', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}}, {'9', {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x0c}}, {'-', {0x00, 0x00, 0x00, 0x1f, 0x00, 0x00, 0x00}},
    {':', {0x00, 0x0c, 0x0c, 0x00, 0x0c, 0x0c, 0x00}}, {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}},
    {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}}, {'/', {0x01, 0x02, 0x02, 0x04, 0x08, 0x08, 0x10}},
    {'^', {0x0c, 0x12, 0x12, 0x0c, 0x00, 0x00, 0x00}},  // the degree sign
};

// Finds the glyph by linear search, with small letters drawn as capitals. A character not in the
// table, such as a space, gives null, which the caller must check.
const Glyph *glyph(char c) {
    // toupper is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const Glyph &g : kFont)
        if (g.c == c) return &g;
    return nullptr;
}

// Each character takes six columns, the last one a gap, and the gap after the final character is
// taken off: three characters at scale 2 are 3 * 6 * 2 - 2 = 34 pixels wide.
int text_width(const std::string &text, int scale) { return static_cast<int>(text.size()) * 6 * scale - scale; }

// ---- Drawing ------------------------------------------------------------------

struct Rgb {
    unsigned char v[3];
};

void put(Image &img, int x, int y, const Rgb &c) {
    if (x < 0 || y < 0 || x >= img.width || y >= img.height) return;
    unsigned char *p = &img.rgb[(static_cast<size_t>(y) * img.width + x) * 3];
    p[0] = c.v[0], p[1] = c.v[1], p[2] = c.v[2];
}

// Darkens a pixel towards black by the fraction a.
void shade(Image &img, int x, int y, double a) {
    if (x < 0 || y < 0 || x >= img.width || y >= img.height) return;
    unsigned char *p = &img.rgb[(static_cast<size_t>(y) * img.width + x) * 3];
    for (int i = 0; i < 3; ++i) p[i] = static_cast<unsigned char>(std::lround(p[i] * (1.0 - a)));
}

void line(Image &img, double x0, double y0, double x1, double y1, const Rgb &c) {
    // One step more than the longer side needs keeps samples less than a pixel apart, so the line
    // has no holes. It also keeps steps above zero for a line of no length, where t would
    // otherwise divide by zero.
    int steps = static_cast<int>(std::ceil(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0)))) + 1;
    for (int s = 0; s <= steps; ++s) {
        double t = static_cast<double>(s) / steps;
        put(img, static_cast<int>(std::lround(x0 + (x1 - x0) * t)), static_cast<int>(std::lround(y0 + (y1 - y0) * t)),
            c);
    }
}

// x1 and y1 are exclusive, so rectangles that share a bound touch without overlapping.
void rect(Image &img, int x0, int y0, int x1, int y1, const Rgb &c) {
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) put(img, x, y, c);
}

// A perceptually ordered ramp from dark violet through blue and green to
// yellow, t in [0, 1].
Rgb ramp(double t) {
    static const double stops[5][3] = {{68, 1, 84}, {59, 82, 139}, {33, 145, 140}, {94, 201, 98}, {253, 231, 37}};
    t = std::clamp(t, 0.0, 1.0) * 4.0;
    // The cap at 3 lets t = 1 use the last pair of stops with f = 1 instead of reading past the
    // table. An input of 0.6 becomes 2.4, so k is 2, f is 0.4 and red is 33 + 61 * 0.4, rounded to
    // 57.
    int k = std::min(static_cast<int>(t), 3);
    double f = t - k;
    Rgb c;
    for (int i = 0; i < 3; ++i)
        c.v[i] = static_cast<unsigned char>(std::lround(stops[k][i] + (stops[k + 1][i] - stops[k][i]) * f));
    return c;
}

std::string degrees_label(double v, char pos, char neg) {
    double a = std::fabs(v);
    // The tolerance allows for graticule values built up by repeated addition: a value a hair off
    // 12 prints as 12, while 12.5 keeps its decimal.
    std::string s = std::fabs(a - std::round(a)) < 1e-9 ? strprintf("%.0f", a) : strprintf("%.1f", a);
    // Zero and 180 belong to neither side, so they get no letter.
    if (a < 1e-9 || std::fabs(a - 180.0) < 1e-9) return s;
    return s + (v > 0 ? pos : neg);
}

// Maps a longitude into [-180, 180). fmod keeps the sign of its argument, so 360 is added and the
// remainder taken again: 190 gives -170, -190 gives 170, and 180 itself gives -180.
double wrap180(double x) { return std::fmod(std::fmod(x + 180.0, 360.0) + 360.0, 360.0) - 180.0; }

}  // namespace

void draw_text(Image &img, int x, int y, const std::string &text, int scale, const unsigned char rgb[3]) {
    Rgb c{{rgb[0], rgb[1], rgb[2]}};
    for (size_t k = 0; k < text.size(); ++k) {
        const Glyph *g = glyph(text[k]);
        // The position comes from k, so a skipped character still leaves its six columns blank;
        // this is how spaces appear.
        if (!g) continue;
        for (int r = 0; r < 7; ++r)
            for (int col = 0; col < 5; ++col)
                if (g->rows[r] & (0x10 >> col))
                    rect(img, x + (static_cast<int>(k) * 6 + col) * scale, y + r * scale,
                         x + (static_cast<int>(k) * 6 + col + 1) * scale, y + (r + 1) * scale, c);
    }
}

// The three arrays run line by line with `pixels` values per line, and the same index must mean
// the same pixel in each. width is a target: the map area is never narrower than 50 pixels, so a
// small width yields a wider image.
Image swath_map(const std::vector<float> &latitude, const std::vector<float> &longitude,
                const std::vector<float> &zenith, int lines, int pixels, int width, const std::string &caption) {
    const size_t nl = static_cast<size_t>(lines), np = static_cast<size_t>(pixels);
    auto at = [&](size_t i, size_t j) { return i * np + j; };
    // Longitudes unwrapped around the swath's centre, so that a swath across
    // the date line stays in one piece.
    double lon0 = longitude[at(nl / 2, np / 2)];
    // When the centre pixel has no longitude, the first finite one serves as the reference
    // instead.
    if (!std::isfinite(lon0))
        for (size_t k = 0; k < longitude.size() && !std::isfinite(lon0); ++k) lon0 = longitude[k];
    if (!std::isfinite(lon0)) fail("the product has no located pixel to draw");
    std::vector<double> lon(longitude.size());
    double la_lo = 90, la_hi = -90, lo_lo = 1e9, lo_hi = -1e9, z_lo = 1e9, z_hi = -1e9;
    for (size_t k = 0; k < lon.size(); ++k) {
        // With lon0 at 179, a longitude of -179 becomes 181, next to its neighbours. The result
        // may lie outside -180 to 180, and labels wrap it back. A non-finite longitude stays
        // non-finite here and is skipped below.
        lon[k] = lon0 + wrap180(longitude[k] - lon0);
        if (!std::isfinite(latitude[k]) || !std::isfinite(lon[k])) continue;
        la_lo = std::min(la_lo, static_cast<double>(latitude[k]));
        la_hi = std::max(la_hi, static_cast<double>(latitude[k]));
        lo_lo = std::min(lo_lo, lon[k]);
        lo_hi = std::max(lo_hi, lon[k]);
        if (std::isfinite(zenith[k])) {
            z_lo = std::min(z_lo, static_cast<double>(zenith[k]));
            z_hi = std::max(z_hi, static_cast<double>(zenith[k]));
        }
    }
    // The limits are still in their crossed starting state if no located pixel had a finite angle;
    // a full 0 to 90 scale then stands in.
    if (z_lo > z_hi) z_lo = 0, z_hi = 90;
    // Widening to multiples of 5 puts the isoline levels and bar labels on round numbers: 12.3 to
    // 43.1 becomes 10 to 45. The minimum span of 5 on the next line keeps the divisions by z_hi -
    // z_lo from hitting zero.
    z_lo = std::floor(z_lo / 5.0) * 5.0;
    z_hi = std::max(std::ceil(z_hi / 5.0) * 5.0, z_lo + 5.0);

    // The map: a margin around the swath, x scaled by cos(central latitude).
    const double pad_lat = std::max(0.5, 0.08 * (la_hi - la_lo)), pad_lon = std::max(0.5, 0.08 * (lo_hi - lo_lo));
    // Latitudes stop at the poles, but longitudes are unwrapped and need no such limit. The
    // padding of at least half a degree gives even a single located point an extent to divide by.
    la_lo = std::max(-90.0, la_lo - pad_lat), la_hi = std::min(90.0, la_hi + pad_lat);
    lo_lo -= pad_lon, lo_hi += pad_lon;
    // The floor of 0.2 limits the stretch near the poles, where the cosine goes to zero, to a
    // factor of 5.
    const double cos_c = std::max(0.2, std::cos((la_lo + la_hi) / 2 * 3.141592653589793 / 180.0));
    const int scale = width >= 700 ? 2 : 1;
    // The margins leave room for latitude labels on the left, the colour bar and its labels on the
    // right, the caption above and longitude labels below. A width of 800 gives scale 2, left 68
    // and right 160, which leaves 572 for the map.
    const int left = 28 * scale + 12, right = 60 * scale + 40, top = 12 * scale + 16, bottom = 12 * scale + 18;
    const int pw = std::max(width - left - right, 50);
    const double px_per_lon = pw / (lo_hi - lo_lo), px_per_lat = px_per_lon / cos_c;
    // At a central latitude of 60 a degree of latitude gets twice the pixels of a degree of
    // longitude. The clamp can break that ratio for very flat or very tall swaths.
    const int ph = std::clamp(static_cast<int>(std::lround((la_hi - la_lo) * px_per_lat)), 50, 4 * width);
    Image img;
    img.width = left + pw + right;
    img.height = top + ph + bottom;
    img.rgb.assign(static_cast<size_t>(img.width) * img.height * 3, 255);
    auto X = [&](double lo) { return left + (lo - lo_lo) * px_per_lon; };
    // Rows grow downwards, so north is at the top. The factor comes from the clamped ph rather
    // than px_per_lat, so the latitude range fills the map exactly.
    auto Y = [&](double la) { return top + (la_hi - la) * (ph / (la_hi - la_lo)); };

    const Rgb sea{{232, 236, 240}}, grid{{186, 192, 200}}, ink{{48, 48, 48}}, edge{{32, 32, 32}};
    rect(img, left, top, left + pw, top + ph, sea);

    // Graticule at the coarsest step that gives a few lines.
    auto step_for = [](double span) {
        // A span of 12 degrees gives 12 intervals at a step of 1 but 6 at a step of 2, so 2 is
        // chosen. Spans above 315 fall through to 90.
        for (double s : {0.5, 1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 45.0})
            if (span / s <= 7.0) return s;
        return 90.0;
    };
    const double ls = step_for(la_hi - la_lo), ms = step_for(lo_hi - lo_lo);
    // Starts at the first multiple of the step inside the map: from 41.3 with a step of 2, the
    // first line is at 42.
    for (double la = std::ceil(la_lo / ls) * ls; la <= la_hi; la += ls) {
        line(img, left, Y(la), left + pw - 1, Y(la), grid);
        std::string t = degrees_label(la, 'N', 'S');
        draw_text(img, left - 6 - text_width(t, scale), static_cast<int>(Y(la)) - 3 * scale, t, scale, ink.v);
    }
    for (double lo = std::ceil(lo_lo / ms) * ms; lo <= lo_hi; lo += ms) {
        line(img, X(lo), top, X(lo), top + ph - 1, grid);
        // The position uses the unwrapped longitude and the label the wrapped one, so a line at
        // 185 reads 175W.
        std::string t = degrees_label(wrap180(lo), 'E', 'W');
        draw_text(img, static_cast<int>(X(lo)) - text_width(t, scale) / 2, top + ph + 6, t, scale, ink.v);
    }

    // The swath: each cell of four pixels as two triangles.
    auto colour = [&](double z) { return ramp(1.0 - (z - z_lo) / (z_hi - z_lo)); };
    struct Vertex {
        // x and y are fractional image positions; z is the zenith angle there, or the isoline's
        // level for points made by contour.
        double x, y, z;
    };
    // Does no checking itself, so callers test the same pixel with valid first; a non-finite
    // position must not reach the integer conversions in the drawing code.
    auto vertex = [&](size_t i, size_t j) {
        size_t k = at(i, j);
        return Vertex{X(lon[k]), Y(latitude[k]), zenith[k]};
    };
    auto valid = [&](size_t i, size_t j) {
        size_t k = at(i, j);
        return std::isfinite(latitude[k]) && std::isfinite(lon[k]) && std::isfinite(zenith[k]);
    };
    auto triangle = [&](const Vertex &a, const Vertex &b, const Vertex &c) {
        // Twice the signed area. The weights below are divided by it, so their signs come out
        // right for corners in either direction round the triangle.
        const double area = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
        // Corners on one line enclose nothing and would make the weights divide by zero.
        if (area == 0.0) return;
        // The search box is cut to the map area, so the fill cannot spill into the margins.
        const int x0 = std::max(left, static_cast<int>(std::floor(std::min({a.x, b.x, c.x}))));
        const int x1 = std::min(left + pw - 1, static_cast<int>(std::ceil(std::max({a.x, b.x, c.x}))));
        const int y0 = std::max(top, static_cast<int>(std::floor(std::min({a.y, b.y, c.y}))));
        const int y1 = std::min(top + ph - 1, static_cast<int>(std::ceil(std::max({a.y, b.y, c.y}))));
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) {
                const double px = x + 0.5, py = y + 0.5;
                // wa, wb and wc are the shares of the three corners at the pixel's centre and add
                // up to 1. For corners (0,0), (4,0) and (0,4), pixel (0,0) gets 0.75, 0.125 and
                // 0.125; angles of 10, 20 and 30 there blend to 13.75.
                const double wa = ((b.x - px) * (c.y - py) - (b.y - py) * (c.x - px)) / area;
                const double wb = ((c.x - px) * (a.y - py) - (c.y - py) * (a.x - px)) / area;
                const double wc = 1.0 - wa - wb;
                // A weight of exactly zero counts as inside, so a centre on the edge shared by two
                // triangles is not left as a gap.
                if (wa < 0 || wb < 0 || wc < 0) continue;
                put(img, x, y, colour(wa * a.z + wb * b.z + wc * c.z));
            }
    };
    for (size_t i = 0; i + 1 < nl; ++i)
        for (size_t j = 0; j + 1 < np; ++j) {
            // One bad corner drops the whole cell, which leaves the background and graticule
            // showing there.
            if (!valid(i, j) || !valid(i, j + 1) || !valid(i + 1, j) || !valid(i + 1, j + 1)) continue;
            // The corners go round the cell, along line i and back along line i + 1, so the two
            // triangles share the diagonal from a to c and together cover the cell.
            Vertex a = vertex(i, j), b = vertex(i, j + 1), c = vertex(i + 1, j + 1), d = vertex(i + 1, j);
            triangle(a, b, c);
            triangle(a, c, d);
        }
    // Isolines of the zenith angle every 5 degrees, traced through the same
    // triangles.
    std::vector<std::pair<Vertex, Vertex>> isolines;
    auto contour = [&](const Vertex &a, const Vertex &b, const Vertex &c) {
        const Vertex v[3] = {a, b, c};
        // Levels lie strictly between the limits: a scale of 10 to 45 is traced at 15, 20 and so
        // on up to 40.
        for (double level = z_lo + 5.0; level < z_hi; level += 5.0) {
            Vertex found[2];
            int n = 0;
            for (int e = 0; e < 3 && n < 2; ++e) {
                const Vertex &p = v[e], &q = v[(e + 1) % 3];
                // A corner exactly on the level counts as above it, so a level cuts either no edge
                // or two edges of a triangle. It also means that p.z and q.z differ below, so the
                // division is sound.
                if ((p.z < level) == (q.z < level)) continue;
                // Linear position along the edge: from 12 to 17, level 15 lies at t = 0.6. The
                // neighbouring triangle interpolates the same edge, so the segments join up.
                const double t = (level - p.z) / (q.z - p.z);
                found[n++] = Vertex{p.x + (q.x - p.x) * t, p.y + (q.y - p.y) * t, level};
            }
            if (n == 2) isolines.push_back({found[0], found[1]});
        }
    };
    for (size_t i = 0; i + 1 < nl; ++i)
        for (size_t j = 0; j + 1 < np; ++j) {
            if (!valid(i, j) || !valid(i, j + 1) || !valid(i + 1, j) || !valid(i + 1, j + 1)) continue;
            Vertex a = vertex(i, j), b = vertex(i, j + 1), c = vertex(i + 1, j + 1), d = vertex(i + 1, j);
            contour(a, b, c);
            contour(a, c, d);
        }
    {
        // Each map pixel is darkened once, however many segments cross it.
        std::vector<unsigned char> mark(static_cast<size_t>(img.width) * img.height, 0);
        for (const auto &[p, q] : isolines) {
            int steps = static_cast<int>(std::ceil(std::max(std::fabs(q.x - p.x), std::fabs(q.y - p.y)))) + 1;
            for (int s = 0; s <= steps; ++s) {
                double t = static_cast<double>(s) / steps;
                // floor picks the pixel that contains the point, in keeping with the fill, which
                // takes pixel centres at + 0.5.
                int x = static_cast<int>(std::floor(p.x + (q.x - p.x) * t)),
                    y = static_cast<int>(std::floor(p.y + (q.y - p.y) * t));
                if (x < 0 || y < 0 || x >= img.width || y >= img.height) continue;
                unsigned char &m = mark[static_cast<size_t>(y) * img.width + x];
                // Without the mark, two segments meeting in a pixel would darken it twice, taking
                // 200 to 130 and then to about 85, and the joins would show as dots.
                if (!m) shade(img, x, y, 0.35), m = 1;
            }
        }
    }
    // Its outline: the first and last scan lines and the two swath edges.
    auto trace = [&](auto point, size_t n) {
        for (size_t k = 0; k + 1 < n; ++k) {
            auto [i0, j0] = point(k);
            auto [i1, j1] = point(k + 1);
            // The outline breaks at a bad pixel instead of bridging it; valid also asks for a
            // finite zenith angle, as the fill does.
            if (!valid(i0, j0) || !valid(i1, j1)) continue;
            Vertex a = vertex(i0, j0), b = vertex(i1, j1);
            line(img, a.x, a.y, b.x, b.y, edge);
        }
    };
    trace([&](size_t k) { return std::pair<size_t, size_t>{0, k}; }, np);
    trace([&](size_t k) { return std::pair<size_t, size_t>{nl - 1, k}; }, np);
    trace([&](size_t k) { return std::pair<size_t, size_t>{k, 0}; }, nl);
    trace([&](size_t k) { return std::pair<size_t, size_t>{k, np - 1}; }, nl);
    // The frame.
    line(img, left - 1, top - 1, left + pw, top - 1, ink);
    // The frame lies one pixel outside the map on each side, since map rows end at top + ph - 1
    // and columns at left + pw - 1, and so it hides no data.
    line(img, left - 1, top + ph, left + pw, top + ph, ink);
    line(img, left - 1, top - 1, left - 1, top + ph, ink);
    line(img, left + pw, top - 1, left + pw, top + ph, ink);

    // The colour bar, small angles (a high Sun) at the top.
    const int bx = left + pw + 16, bw = 10 * scale;
    for (int y = 0; y < ph; ++y) {
        // The last row reaches z_hi exactly because the division is by ph - 1. The smallest angle
        // takes the yellow end of the ramp, through the same colour function as the cells.
        double z = z_lo + (z_hi - z_lo) * y / std::max(ph - 1, 1);
        rect(img, bx, top + y, bx + bw, top + y + 1, colour(z));
    }
    // Wide scales are labelled every 10 from z_lo, not from a multiple of 10: 15 to 70 gives 15,
    // 25 and on to 65.
    const double zs = (z_hi - z_lo) > 40 ? 10.0 : 5.0;
    for (double z = z_lo; z <= z_hi + 1e-9; z += zs) {
        int y = top + static_cast<int>(std::lround((z - z_lo) / (z_hi - z_lo) * (ph - 1)));
        line(img, bx + bw, y, bx + bw + 3, y, ink);
        // The font draws ^ as the degree sign; subtracting 3 * scale centres the seven-row text on
        // its tick.
        draw_text(img, bx + bw + 6, y - 3 * scale, strprintf("%.0f^", z), scale, ink.v);
    }
    // The caption is neither wrapped nor shortened; put cuts off whatever runs past the right edge
    // of the image.
    draw_text(img, left, top - 10 * scale - 4, caption, scale, ink.v);
    return img;
}

}  // namespace kavu::tool
