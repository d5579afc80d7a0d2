/*
 * Decides whether a stroke is a rectangle and returns its axis-aligned bounds. rectangleCandidate
 * stretches the stroke to a 100 by 100 box and resamples it, so both matchers work in that box
 * whatever the stroke's size or proportions. The first matcher trims the ends down to one closed
 * turn and fits a line to each side. If either step refuses, the second finds the samples nearest
 * the box corners and measures the runs between them. Acceptance tests are largely written as !(x
 * < limit), so that a NaN is refused instead of slipping through.
 */
#include "PolygonDistance.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quillora::recognition {

namespace detail {

// Gauss-Jordan elimination on k rows of k + 1 columns, the last column being the right-hand side.
// The pivot limit of 1e-8 is absolute, so badly scaled equations can be refused as singular.
std::optional<std::vector<double>> solveAugmented(std::vector<std::vector<double>> m) {
    const size_t k = m.size();
    for (size_t col = 0; col < k; ++col) {
        size_t pivot = col;
        for (size_t r = col + 1; r < k; ++r)
            if (std::abs(m[r][col]) > std::abs(m[pivot][col])) pivot = r;
        if (!(std::abs(m[pivot][col]) > 1e-8)) return std::nullopt;
        std::swap(m[pivot], m[col]);
        // p has to be a copy: the division below turns m[col][col] itself into 1 before the rest
        // of the row is done.
        double p = m[col][col];
        for (double& v : m[col]) v /= p;
        for (size_t r = 0; r < k; ++r) {
            if (r == col) continue;
            double factor = m[r][col];
            if (factor == 0) continue;
            for (size_t c = 0; c <= k; ++c) m[r][c] -= factor * m[col][c];
        }
    }
    std::vector<double> out(k);
    for (size_t r = 0; r < k; ++r) out[r] = m[r][k];
    return out;
}

// The unsigned angle between two vectors, from 0 to pi; none when either has no length.
std::optional<double> turnAngle(Point a, Point c) {
    double la = a.length(), lc = c.length();
    if (!(la * lc > 0)) return std::nullopt;
    // Rounding can push the cosine of parallel vectors just past 1, where acos would give NaN.
    return std::acos(std::clamp(editor::dot(a, c) / (la * lc), -1.0, 1.0));
}

} // namespace detail

using detail::squaredDistanceToPolyline;

// Least squares of y on x. (0, 0) and (2, 1) give sxx 2 and sxy 1, hence slope 0.5 and intercept
// 0. Points that share one x have no such line and yield none.
std::optional<LineFit> fitLine(const Points& points) {
    if (points.empty()) return std::nullopt;
    double mx = 0, my = 0;
    for (const Point& p : points) {
        mx += p.x;
        my += p.y;
    }
    mx /= points.size();
    my /= points.size();
    double sxx = 0, sxy = 0;
    for (const Point& p : points) {
        sxx += (p.x - mx) * (p.x - mx);
        sxy += (p.x - mx) * (p.y - my);
    }
    if (!(sxx > 0)) return std::nullopt;
    double slope = sxy / sxx;
    return LineFit{slope, my - mx * slope};
}

// Tries dropping j samples from the start and i from the end, and keeps the trim with the lowest
// score. This removes the overlap or stray tails where a hand-drawn outline meets itself.
std::optional<Points> extractClosedLoop(const Points& samples, const Rect& rect) {
    const double s = std::min(rect.width(), rect.height());
    if (!(s >= 18)) return std::nullopt;
    const int n = static_cast<int>(samples.size());
    // For 96 samples e is 11, the most the first pass may trim from both ends together.
    const int e = 12 * n / 100;

    std::optional<Points> best;
    double bestScore = std::numeric_limits<double>::infinity();
    auto trial = [&](int j, int i, double gapLimit) {
        int k = n - 1 - i;
        if (k - j < 2) return;
        double gap = editor::distance(samples[j], samples[k]) / s;
        if (!(gap < gapLimit)) return;
        Points loop(samples.begin() + j, samples.begin() + k + 1);
        Turning turning = angularTurning(loop, rect);
        // A full turn is about 6.28 radians, so the loop has to go round once, with little turning
        // back.
        if (!(turning.net > 5.65 && turning.net < 6.65 && turning.backtrack < 0.3)) return;
        if (j + i > 0) {
            double sum = 0;
            auto check = [&](int index) {
                // Trimmed samples still have to lie near the loop: each within 0.2 of the short
                // side, and 0.12 as a root mean square. A tail that leads elsewhere thus cannot be
                // cut off to make a rectangle.
                double d2 = squaredDistanceToPolyline(samples[index], loop, 0, loop.size() - 1, true);
                sum += d2 / (s * s);
                return d2 < 0.2 * 0.2 * s * s;
            };
            for (int t = 0; t < j; ++t)
                if (!check(t)) return;
            for (int t = k + 1; t < n; ++t)
                if (!check(t)) return;
            if (!(std::sqrt(sum / (j + i)) < 0.12)) return;
        }
        // Each trimmed sample costs 0.015, so dropping ten more pays only if it narrows the gap by
        // over 0.15 of the short side.
        double score = (j + i) * 0.015 + gap;
        if (score < bestScore) {
            bestScore = score;
            best = std::move(loop);
        }
    };
    for (int j = 0; j <= e; ++j)
        for (int i = 0; i <= e - j; ++i) trial(j, i, 0.28);
    if (best) return best;

    Turning whole = angularTurning(samples, rect);
    // Only a stroke that goes round clearly more than once gets the second pass, which may trim up
    // to 26 of 96 samples but demands a much tighter closure.
    if (!(whole.net > 6.65 && whole.net < 9 && whole.backtrack < 0.3)) return std::nullopt;
    const int t = 28 * n / 100;
    for (int j = 0; j <= t; ++j)
        for (int i = 0; i <= t - j; ++i)
            if (j + i > e) trial(j, i, 0.06);
    return best;
}

// Works in the stretched box; strokeWidth and strokeHeight serve only to turn slopes back into the
// stroke's real proportions.
std::optional<Rect> fitRectangleSides(const Points& loop, const Rect& lb, double strokeWidth, double strokeHeight) {
    const double g = std::min(lb.width(), lb.height());
    double ratio = strokePathLength(loop) / (2 * (lb.width() + lb.height()));
    if (!(ratio > 0.84 && ratio < 1.12)) return std::nullopt;

    std::array<Points, 4> sides;  // (along, across) per side
    for (const Point& p : loop) {
        std::array<double, 4> d = {std::abs(p.y - lb.minY()), std::abs(p.x - lb.maxX()), std::abs(p.y - lb.maxY()),
                                   std::abs(p.x - lb.minX())};
        int side = 0;
        for (int k = 1; k < 4; ++k)
            if (d[k] < d[side]) side = k;
        // Sides 0 to 3 lie at min y, max x, max y and min x. Upright sides swap their coordinates,
        // so their fit is x as a function of y and its slope stays small instead of tending to
        // infinity.
        sides[side].push_back(side % 2 == 0 ? Point{p.x, p.y} : Point{p.y, p.x});
    }

    std::array<double, 4> m{}, realSlope{}, c{}, position{};
    std::vector<double> pooled;
    for (int side = 0; side < 4; ++side) {
        const Points& pts = sides[side];
        if (pts.size() < 5) return std::nullopt;
        bool horizontal = side % 2 == 0;
        double extent = horizontal ? lb.width() : lb.height();
        double lo = pts[0].x, hi = pts[0].x;
        for (const Point& p : pts) {
            lo = std::min(lo, p.x);
            hi = std::max(hi, p.x);
        }
        if (!(hi - lo > 0.6 * extent)) return std::nullopt;
        double start = horizontal ? lb.minX() : lb.minY();
        Points middle;
        // Only the middle 60% of a side shapes the fit, since samples near rounded corners would
        // tilt it. The whole side is still checked below, with a looser limit.
        for (const Point& p : pts)
            if (start + 0.2 * extent < p.x && p.x < start + 0.8 * extent) middle.push_back(p);
        if (middle.size() < 3) return std::nullopt;
        auto fit = fitLine(middle);
        if (!fit) return std::nullopt;
        auto residual = [&](Point p) {
            return std::abs(p.y - fit->slope * p.x - fit->intercept) / std::sqrt(1 + fit->slope * fit->slope) / g;
        };
        double middleSq = 0, allSq = 0;
        std::vector<double> middleResiduals;
        for (const Point& p : middle) {
            double r = residual(p);
            middleResiduals.push_back(r);
            middleSq += r * r;
        }
        for (const Point& p : pts) allSq += residual(p) * residual(p);
        if (!(std::sqrt(middleSq / middle.size()) < 0.06)) return std::nullopt;
        if (!(std::sqrt(allSq / pts.size()) < 0.1)) return std::nullopt;
        // Undoes the stretch. For a stroke 200 wide and 100 high, a fitted slope of 0.4 on a
        // horizontal side is really 0.2, which passes the 0.3 limit; either measure is enough.
        double M = horizontal ? fit->slope * strokeHeight / strokeWidth : fit->slope * strokeWidth / strokeHeight;
        if (!(std::min(std::abs(M), std::abs(fit->slope)) < 0.3)) return std::nullopt;
        m[side] = fit->slope;
        realSlope[side] = M;
        c[side] = fit->intercept;
        double mid = horizontal ? lb.midX() : lb.midY();
        position[side] = fit->slope * mid + fit->intercept;
        pooled.insert(pooled.end(), middleResiduals.begin(), middleResiduals.end());
    }
    double pooledSq = 0;
    for (double r : pooled) pooledSq += r * r;
    // Tighter than the 0.06 allowed to one side, so a wobbly side has to be offset by straighter
    // ones.
    if (!(std::sqrt(pooledSq / pooled.size()) < 0.045)) return std::nullopt;
    if (!(std::min(std::abs(realSlope[0] - realSlope[2]), std::abs(m[0] - m[2])) < 0.25)) return std::nullopt;
    if (!(std::min(std::abs(realSlope[1] - realSlope[3]), std::abs(m[1] - m[3])) < 0.25)) return std::nullopt;

    int weak = 0;
    for (auto [h, v] : {std::pair{0, 1}, std::pair{0, 3}, std::pair{2, 1}, std::pair{2, 3}}) {
        // Solves y = c[h] + m[h] * x together with x = m[v] * y + c[v] to find where the two side
        // lines cross. The stroke has to pass near that corner, and just one of the four may be as
        // far off as 0.16 to 0.22.
        double x = (m[v] * c[h] + c[v]) / (1 - m[v] * m[h]);
        double y = c[h] + m[h] * x;
        double nearest = std::numeric_limits<double>::infinity();
        for (const Point& p : loop) nearest = std::min(nearest, editor::distance(p, {x, y}));
        double d = nearest / g;
        if (!(d < 0.22)) return std::nullopt;
        if (d >= 0.16) ++weak;
    }
    if (weak > 1) return std::nullopt;
    // Sizes may come out negative here and in matchRectangleCorners; rectangleCandidate
    // standardizes the result.
    double width = position[1] - position[3], height = position[2] - position[0];
    if (width == 0 || height == 0 || !std::isfinite(width) || !std::isfinite(height)) return std::nullopt;
    return Rect(position[3], position[0], width, height);
}

// Expects samples already stretched to the 0 to 100 box. It tolerates more turning back than the
// side fit, but needs recognisable corners.
std::optional<Rect> matchRectangleCorners(const Points& input) {
    Points s = input;
    const int n = static_cast<int>(s.size());
    if (n <= 15) return std::nullopt;
    if (!(editor::distance(s[0], s[n - 1]) < 28)) return std::nullopt;
    Turning turning = angularTurning(s, Rect(0, 0, 100, 100));
    if (!(turning.net > 5.65 && turning.net < 6.85 && turning.backtrack < 0.65)) return std::nullopt;
    // Wraps negative indices too: with n = 96, -3 becomes 93. The stroke is read as a ring, so a
    // side may run across its start.
    auto mod = [n](int i) { return ((i % n) + n) % n; };

    const std::array<Point, 4> corners = {Point{0, 0}, Point{100, 0}, Point{100, 100}, Point{0, 100}};
    std::array<int, 4> idx{};
    for (int k = 0; k < 4; ++k) {
        int best = 0;
        for (int i = 1; i < n; ++i)
            if (editor::distance(s[i], corners[k]) < editor::distance(s[best], corners[k])) best = i;
        if (!(editor::distance(s[best], corners[k]) <= 28)) return std::nullopt;
        idx[k] = best;
    }
    for (int a = 0; a < 4; ++a)
        for (int b = a + 1; b < 4; ++b)
            if (idx[a] == idx[b]) return std::nullopt;
    // Meeting corner 3 before corner 1 means the stroke runs the other way round. Reversing it,
    // with sample 10 of 96 becoming 85, lets the direction tests below assume one order.
    if (mod(idx[3] - idx[0]) < mod(idx[1] - idx[0])) {
        std::reverse(s.begin(), s.end());
        for (int& i : idx) i = n - 1 - i;
    }
    int sharp = 0;
    for (int i : idx) {
        Point a = s[i] - s[mod(i - 4)], b = s[mod(i + 4)] - s[i];
        // Compares the headings over four samples before and after the corner. Three of the four
        // must bend by more than 0.85 radians, which leaves room for one rounded corner.
        if (std::abs(std::atan2(a.x * b.y - a.y * b.x, editor::dot(a, b))) > 0.85) ++sharp;
    }
    if (sharp < 3) return std::nullopt;
    for (int k = 1; k < 4; ++k)
        if (!(mod(idx[k] - idx[0]) > mod(idx[k - 1] - idx[0]))) return std::nullopt;

    std::array<double, 4> position{}, rms{}, slope{};
    for (int k = 0; k < 4; ++k) {
        int c = mod(idx[(k + 1) % 4] - idx[k]);
        if (c < 5) return std::nullopt;
        bool alongX = k % 2 == 0;
        std::vector<double> along, across;
        for (int t = 0; t <= c; ++t) {
            Point p = s[mod(idx[k] + t)];
            along.push_back(alongX ? p.x : p.y);
            across.push_back(alongX ? p.y : p.x);
        }
        double q = along.back() - along.front();
        if (!(std::abs(q) > 55)) return std::nullopt;
        if ((k < 2 && !(q > 0)) || (k >= 2 && !(q < 0))) return std::nullopt;
        double walk = 0;
        for (size_t j = 1; j < along.size(); ++j) walk += std::abs(along[j] - along[j - 1]);
        // Half the excess of walk over net travel is the distance gone backwards: walking 110 to
        // advance 100 means 5 back.
        if (!((walk - std::abs(q)) / 2 < 12)) return std::nullopt;
        std::vector<double> sorted = across;
        std::sort(sorted.begin(), sorted.end());
        // The median keeps samples that curve away at the corners from pulling the side's
        // position.
        double pos = sorted[sorted.size() / 2];
        double sumSq = 0, maxDev = 0;
        for (double a : across) {
            double d = std::abs(a - pos) / 100;
            sumSq += d * d;
            maxDev = std::max(maxDev, d);
        }
        rms[k] = std::sqrt(sumSq / across.size());
        if (!(rms[k] < 0.12 && maxDev < 0.28)) return std::nullopt;
        position[k] = pos;
        slope[k] = (across.back() - across.front()) / q;
    }
    double meanSq = (rms[0] * rms[0] + rms[1] * rms[1] + rms[2] * rms[2] + rms[3] * rms[3]) / 4;
    if (!(std::sqrt(meanSq) < 0.065)) return std::nullopt;
    if (!(std::abs(slope[0] - slope[2]) < 0.35 && std::abs(slope[1] - slope[3]) < 0.35)) return std::nullopt;
    Rect r(position[3], position[0], position[1] - position[3], position[2] - position[0]);
    if (!(std::abs(r.width()) > 55 && std::abs(r.height()) > 55)) return std::nullopt;
    return r;
}

std::optional<Rect> rectangleCandidate(const Points& points) {
    if (points.empty()) return std::nullopt;
    Rect b = pointsBoundingBox(points);
    // Has to come before the stretch, which divides by both sizes.
    if (!(std::min(b.width(), b.height()) >= 18)) return std::nullopt;
    Points stretched;
    stretched.reserve(points.size());
    for (const Point& p : points)
        stretched.push_back({(p.x - b.minX()) * 100 / b.width(), (p.y - b.minY()) * 100 / b.height()});
    Points s = resampleStroke(stretched, 96);
    if (s.size() < 2) return std::nullopt;
    std::optional<Rect> r;
    // The slopes need the size of the whole stroke, because that is what set the stretch, while
    // the side positions are judged against the loop's own box.
    if (auto loop = extractClosedLoop(s, Rect(0, 0, 100, 100)))
        r = fitRectangleSides(*loop, pointsBoundingBox(*loop), b.width(), b.height());
    if (!r) r = matchRectangleCorners(s);
    if (!r) return std::nullopt;
    Rect std_ = r->standardized();
    // With b at (10, 20) sized 200 by 120, a result at (2, 3) sized 96 by 94 maps to (14, 23.6)
    // sized 192 by 112.8.
    return Rect(b.minX() + std_.minX() * b.width() / 100, b.minY() + std_.minY() * b.height() / 100,
                std_.width() * b.width() / 100, std_.height() * b.height() / 100);
}

} // namespace quillora::recognition
