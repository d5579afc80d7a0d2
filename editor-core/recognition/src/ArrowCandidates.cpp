/*
 * Looks for an arrow in a freehand stroke: a shaft, a tip and a head drawn in the same movement.
 * The straight and curved searches share one scan that tries tip positions and scores them, while
 * the free-form search first finds the corner where the head begins and then fits a curve to what
 * precedes it. Both rest on least-squares Bézier fits with the end points held fixed, checked by
 * measuring the stroke against samples of the fitted curve. Deviations are divided by the shaft's
 * length, so most limits are fractions of it. Nothing is kept between calls.
 */
#include "PolygonDistance.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quillora::recognition {

// Compares the directions of two neighbouring chords, each spanning step samples, and reports a
// turn above 60 degrees. A larger step ignores more jitter. Strokes too short for two chords count
// as having no corner.
bool hasSharpCorner(const Points& points, int step) {
    const int n = static_cast<int>(points.size());
    if (step < 1 || 2 * step >= n) return false;
    for (int i = 0; i + 2 * step < n; ++i) {
        auto turn = detail::turnAngle(points[i + step] - points[i], points[i + 2 * step] - points[i + step]);
        if (turn && *turn > std::numbers::pi / 3) return true;
    }
    return false;
}

// Least-squares control point for a quadratic with fixed ends, with t taken from the distance
// walked. For (0,0), (5,5), (10,0) the middle point has t = 0.5 and weight 0.5; removing the ends'
// share leaves (2.5,5), and 1.25,2.5 divided by 0.25 gives (5,10).
std::optional<Point> fitQuadraticControl(const Points& points) {
    const size_t n = points.size();
    if (n <= 2) return std::nullopt;
    double total = strokePathLength(points);
    if (!(total > 0)) return std::nullopt;
    Point a = points.front(), z = points.back();
    Point sum{0, 0};
    double sumW2 = 0, walked = 0;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) walked += editor::distance(points[i - 1], points[i]);
        double t = walked / total;
        double w = 2 * t * (1 - t);
        sum += (points[i] - a * ((1 - t) * (1 - t)) - z * (t * t)) * w;
        sumW2 += w * w;
    }
    // The end points have weight zero, so without a point strictly between them there is nothing
    // to solve for. The negated comparison also rejects NaN.
    if (!(sumW2 > 0)) return std::nullopt;
    return sum / sumW2;
}

namespace {

Point quadraticPoint(Point a, Point c, Point b, double t) {
    return a * ((1 - t) * (1 - t)) + c * (2 * t * (1 - t)) + b * (t * t);
}

struct Deviation {
    double rms = 0;
    double max = 0;
};

// The range includes both first and last, and last must not be below first.
template <class F>
Deviation deviations(const Points& points, size_t first, size_t last, F measure) {
    double sumSq = 0, mx = 0;
    for (size_t i = first; i <= last; ++i) {
        double d = measure(points[i]);
        sumSq += d * d;
        mx = std::max(mx, d);
    }
    return {std::sqrt(sumSq / (last - first + 1)), mx};
}

struct ArrowScore {
    Point start, tip, control;
    double score;
};

// Tries every tip along the stroke and keeps the best-scoring arrow whose shaft (straight or
// quadratic) and head both pass.
std::optional<ArrowScore> searchArrow(const Points& r, bool reversed, bool curved) {
    const int n = static_cast<int>(r.size());
    if (n < 12) return std::nullopt;
    const Point b = r[0];
    std::vector<double> d(n);
    double f = 0;
    for (int i = 0; i < n; ++i) {
        d[i] = editor::distance(r[i], b);
        f = std::max(f, d[i]);
    }
    // f is the farthest reach from the start. The tip must later come within 80 percent of it.
    if (!(f >= 30)) return std::nullopt;

    // Finds where the pen first turns back: h follows the farthest sample so far, and the loop
    // stops once that lies beyond 60 percent of f and the next sample falls back by more than 7
    // percent of f. With f = 100, a peak at 100 followed by 92 is a turnaround.
    int h = 0;
    bool turnaround = false;
    for (int j = 0; j <= n - 2; ++j) {
        if (d[j + 1] > d[h]) h = j + 1;
        if (d[h] > 0.6 * f && d[h] - d[j + 1] > 0.07 * f) {
            turnaround = true;
            break;
        }
    }
    if (!turnaround) h = 0;

    std::optional<ArrowScore> best;
    // The bounds leave at least eight samples before the tip and three after it for the head.
    for (int k = 8; k <= n - 4; ++k) {
        const Point u = r[k];
        const double C = editor::distance(u, b);
        if (!(C >= 0.8 * f)) continue;
        // When the pen turned back before reaching this tip candidate, it has already drawn part
        // of the head, so the shaft ends at the turnaround and the rest is judged as head.
        const int D = (turnaround && h < k) ? h : k;
        Points shaft(r.begin(), r.begin() + D + 1);
        Point t, control{0, 0};
        Deviation shaftDev;
        if (!curved) {
            // A straight shaft may be at most 16 percent longer than the distance from start to
            // tip.
            if (!(strokePathLength(shaft) / C < 1.16)) continue;
            shaftDev = deviations(r, 0, D, [&](Point p) { return distanceToSegment(p, b, u) / C; });
            if (!(shaftDev.rms < 0.045 && shaftDev.max < 0.1)) continue;
            t = (u - b) / C;
        } else {
            if (!(strokePathLength(shaft) / C < 1.6) || hasSharpCorner(shaft, 3)) continue;
            auto ctrl = fitQuadraticControl(shaft);
            if (!ctrl) continue;
            control = *ctrl;
            Points samples;
            for (int j = 0; j <= 64; ++j) samples.push_back(quadraticPoint(b, control, u, j / 64.0));
            // Sideways offset of the curve's middle from the chord. Below 6 percent the shaft is
            // too straight to count as curved.
            double bend = distanceToSegment(samples[32], b, u) / C;
            if (!(bend > 0.06 && bend < 0.5)) continue;
            shaftDev = deviations(r, 0, D, [&](Point p) {
                double nearest = std::numeric_limits<double>::infinity();
                for (const Point& s : samples) nearest = std::min(nearest, editor::distance(p, s));
                return nearest / C;
            });
            if (!(shaftDev.rms < 0.045 && shaftDev.max < 0.1)) continue;
            double len = editor::distance(u, control);
            if (!(len > 0)) continue;
            // A quadratic arrives at its end along the line from its control point, so this is the
            // direction in which the arrow points.
            t = (u - control) / len;
        }

        // Head analysis over R[D] to R[n - 1].
        auto back = [&](Point p) { return -editor::dot(t, p - u) / C; };
        // Together with back, this gives positions relative to the tip in shaft lengths: back is
        // positive behind the tip, and the sign of side tells the two sides of the shaft apart.
        auto side = [&](Point p) { return (t.x * (p.y - u.y) - t.y * (p.x - u.x)) / C; };
        // Up to a length of 200 the barbs must reach back 7 percent; for longer shafts 14 points
        // are enough, such as 0.035 at 400.
        const double aE = std::min(14 / C, 0.07);
        double minBack = std::numeric_limits<double>::infinity(), maxBack = -minBack;
        double minSide = minBack, maxSide = -minBack, maxAbsSide = 0;
        int minSideIndex = D, maxSideIndex = D;
        bool near = true;
        for (int i = D; i < n; ++i) {
            double bk = back(r[i]), sd = side(r[i]);
            minBack = std::min(minBack, bk);
            maxBack = std::max(maxBack, bk);
            if (sd > maxSide) {
                maxSide = sd;
                maxSideIndex = i;
            }
            if (sd < minSide) {
                minSide = sd;
                minSideIndex = i;
            }
            maxAbsSide = std::max(maxAbsSide, std::abs(sd));
            if (!(editor::distance(r[i], u) <= 0.8 * C)) near = false;
        }
        // The head may run past the tip by less than 3.5 percent of the shaft, and must reach back
        // far enough without covering 70 percent of it.
        if (!(minBack > -0.035 && maxBack > aE && maxBack < 0.7)) continue;
        // The widest sideways offset must exceed 3 points on short shafts, 3.5 percent on middling
        // ones and 7 points beyond 200.
        if (!(maxAbsSide > std::max(3 / C, std::min(7 / C, 0.035)))) continue;
        if (!near) continue;
        const double S = C >= 1 ? std::min(8 / C, 0.04) : 0.04;
        const bool twoSided = minSide < -S && maxSide > S;
        // With this flag a one-sided head is refused: samples clearly behind the tip are needed on
        // both sides of the shaft.
        if (reversed) {
            bool below = false, above = false;
            for (int i = D; i < n; ++i) {
                if (!(back(r[i]) > aE)) continue;
                double sd = side(r[i]);
                if (sd < -S) below = true;
                if (sd > S) above = true;
            }
            if (!(below && above)) continue;
        }
        // The outermost sample on either side stands for the end of a barb, and head samples are
        // measured to the nearer of the two lines from the tip.
        const Point barbA = r[maxSideIndex], barbB = r[minSideIndex];
        Deviation barbFit = deviations(r, D, n - 1, [&](Point p) {
            return std::min(distanceToSegment(p, u, barbA), distanceToSegment(p, u, barbB)) / C;
        });
        // A two-sided head gets about twice the tolerance, while a single barb has to be as clean
        // as the shaft.
        if (twoSided ? !(barbFit.rms < 0.09 && barbFit.max < 0.24) : !(barbFit.rms < 0.045 && barbFit.max < 0.1))
            continue;
        Points head(r.begin() + D, r.end());
        double longestBarb = std::max(editor::distance(u, barbA), editor::distance(u, barbB));
        // Limits the ink in the head, so a scribble at the end is refused: with a longest barb of
        // 30 the head must stay under 135.
        if (!(strokePathLength(head) < 4.5 * longestBarb)) continue;
        // Lower is better. With f = 100, C = 90, a shaft rms of 0.01 and a barb rms of 0.03 the
        // score is 0.1 + 0.04 + 0.03 = 0.17. On a tie the earlier tip stays.
        double score = (f - C) / f + 4 * shaftDev.rms + barbFit.rms;
        if (!best || score < best->score) best = ArrowScore{b, u, control, score};
    }
    return best;
}

} // namespace

std::optional<ArrowFit> straightArrowCandidate(const Points& points, bool reversed) {
    auto found = searchArrow(points, reversed, false);
    if (!found) return std::nullopt;
    return ArrowFit{found->start, found->tip};
}

std::optional<CurvedArrowFit> curvedArrowCandidate(const Points& points, bool reversed) {
    auto found = searchArrow(points, reversed, true);
    if (!found) return std::nullopt;
    return CurvedArrowFit{found->start, found->tip, found->control};
}

// Bends to opposite sides cancel in sum but add up in absoluteSum, so comparing the two tells a
// steady curve from a wavy one.
SignedTurning signedTurning(const Points& points) {
    SignedTurning out;
    for (size_t i = 2; i < points.size(); ++i) {
        Point a = points[i - 1] - points[i - 2], c = points[i] - points[i - 1];
        double d = std::atan2(c.y, c.x) - std::atan2(a.y, a.x);
        // Brings the difference back into the half-turn range: going from 170 to -170 degrees
        // gives -340, which becomes a turn of 20.
        if (d > std::numbers::pi) d -= 2 * std::numbers::pi;
        if (d < -std::numbers::pi) d += 2 * std::numbers::pi;
        out.sum += d;
        out.absoluteSum += std::abs(d);
    }
    return out;
}

// length scales the result and must be positive. Empty input yields zeros, which a caller would
// read as a perfect fit.
SampleDistance distanceToSamples(const Points& points, const Points& samples, double length) {
    if (points.empty() || samples.empty()) return {};
    double sumSq = 0, mx = 0;
    for (const Point& p : points) {
        double nearest = std::numeric_limits<double>::infinity();
        for (const Point& s : samples) nearest = std::min(nearest, editor::distance(p, s));
        double d = nearest / length;
        sumSq += d * d;
        mx = std::max(mx, d);
    }
    return {std::sqrt(sumSq / points.size()), mx};
}

// Solves for both inner control points at once: the fixed ends' share is subtracted from the
// points, and the resulting two-by-two system is solved by Cramer's rule.
std::optional<std::pair<Point, Point>> fitCubicBezier(const std::vector<double>& ts, const Points& points, Point p0,
                                                      Point p3) {
    const size_t n = std::min(ts.size(), points.size());
    double c11 = 0, c12 = 0, c22 = 0;
    Point x1{0, 0}, x2{0, 0};
    for (size_t i = 0; i < n; ++i) {
        double t = ts[i], mt = 1 - t;
        double b1 = 3 * t * mt * mt, b2 = 3 * t * t * mt;
        Point r = points[i] - p0 * (mt * mt * mt) - p3 * (t * t * t);
        c11 += b1 * b1;
        c12 += b1 * b2;
        c22 += b2 * b2;
        x1 += r * b1;
        x2 += r * b2;
    }
    double det = c11 * c22 - c12 * c12;
    // A determinant near zero means the parameters cannot tell the two control points apart, for
    // instance when there is just one inner point.
    if (!(std::abs(det) > 1e-9)) return std::nullopt;
    return std::pair{(x1 * c22 - x2 * c12) / det, (x2 * c11 - x1 * c12) / det};
}

namespace {
Point cubicPoint(Point a, Point c1, Point c2, Point b, double t) {
    double mt = 1 - t;
    return a * (mt * mt * mt) + c1 * (3 * t * mt * mt) + c2 * (3 * t * t * mt) + b * (t * t * t);
}
} // namespace

// Starts with parameters from the walked distance, then twice moves each point's parameter to the
// nearest of 129 curve samples and fits again. The curve ends at z.
std::optional<std::pair<Point, Point>> fitCubicRefined(const Points& points, Point z) {
    if (points.size() < 4) return std::nullopt;
    double total = strokePathLength(points);
    if (!(total > 0)) return std::nullopt;
    std::vector<double> ts(points.size(), 0);
    double walked = 0;
    for (size_t i = 1; i < points.size(); ++i) {
        walked += editor::distance(points[i - 1], points[i]);
        ts[i] = walked / total;
    }
    auto fit = fitCubicBezier(ts, points, points.front(), z);
    if (!fit) return std::nullopt;
    for (int pass = 0; pass < 2; ++pass) {
        Points samples;
        for (int j = 0; j <= 128; ++j) samples.push_back(cubicPoint(points.front(), fit->first, fit->second, z, j / 128.0));
        for (size_t i = 0; i < points.size(); ++i) {
            int nearest = 0;
            double best = std::numeric_limits<double>::infinity();
            for (int j = 0; j <= 128; ++j) {
                double d = editor::distance(points[i], samples[j]);
                if (d < best) {
                    best = d;
                    nearest = j;
                }
            }
            ts[i] = nearest / 128.0;
        }
        // The nearest sample to an end point may lie elsewhere on the curve, so the ends are
        // pinned again before refitting.
        ts.front() = 0;
        ts.back() = 1;
        auto refit = fitCubicBezier(ts, points, points.front(), z);
        // A failed refit keeps the previous curve instead of discarding the result.
        if (!refit) break;
        fit = refit;
    }
    return fit;
}

std::optional<FreeformArrowFit> freeformArrowCandidate(const Points& r) {
    const int n = static_cast<int>(r.size());
    if (n < 24 || !(strokePathLength(r) >= 120)) return std::nullopt;
    constexpr double sixty = 1.0471975511965976;

    int corner = -1;
    // Searches from 40 percent of the samples onward for the first turn above 100 degrees whose
    // remaining ink stays close by: within 200 and within 32 percent of the shaft, so within 128
    // for a shaft of 400.
    for (int j = 4 * n / 10; j <= n - 3; ++j) {
        auto turn = detail::turnAngle(r[j] - r[j - 2], r[j + 2] - r[j]);
        if (!turn || !(*turn > 1.7453292519943295)) continue;
        double m = 0;
        for (int i = j; i < n; ++i) m = std::max(m, editor::distance(r[j], r[i]));
        double shaftLength = strokePathLength(Points(r.begin(), r.begin() + j + 1));
        if (m <= 200 && m <= 0.32 * shaftLength) {
            corner = j;
            break;
        }
    }
    if (corner < 0) return std::nullopt;
    const Points shaft(r.begin(), r.begin() + corner + 1);
    const Points head(r.begin() + corner, r.end());
    const int N = static_cast<int>(shaft.size());

    int hook = -1;
    // Looks for a small hook where the pen touched down: the last turn above 60 degrees in the
    // first 15 percent of the shaft. What lies before it is cut off. The size check leaves room
    // for three samples on both sides of k.
    if (N > 6) {
        double ls = strokePathLength(shaft), run = 0;
        for (int k = 3; k <= N - 4; ++k) {
            run += editor::distance(shaft[k], shaft[k - 1]);
            if (run > 0.15 * ls) break;
            auto turn = detail::turnAngle(shaft[k] - shaft[k - 3], shaft[k + 3] - shaft[k]);
            if (turn && *turn > sixty) hook = k;
        }
    }
    const Points trimmed = hook >= 0 ? Points(shaft.begin() + hook, shaft.end()) : shaft;
    const double lPrime = strokePathLength(trimmed);
    if (!(lPrime >= 90) || hasSharpCorner(trimmed, 3)) return std::nullopt;
    // Resampling to 16 points smooths jitter before the turning is summed. The net turn must be at
    // least 60 percent of the total, so 80 degrees one way and 20 back just passes, and it may not
    // exceed 300 degrees.
    SignedTurning turning = signedTurning(resampleStroke(trimmed, 16));
    if (!(std::abs(turning.sum) >= 0.6 * turning.absoluteSum && std::abs(turning.sum) <= 5.235987755982989))
        return std::nullopt;

    const Point e = trimmed.back();
    const int count = static_cast<int>(trimmed.size());
    // Taking the direction over the last five steps keeps one shaky sample from deciding it.
    const Point p = count >= 6 ? trimmed[count - 6] : trimmed.front();
    const Point dir = e - p;
    if (!(dir.length() > 0)) return std::nullopt;
    const Point t = dir / dir.length();

    // The corner is not necessarily the tip: the head sample farthest along the shaft's direction
    // becomes the tip.
    Point tip = head.front();
    double forward = editor::dot(t, tip - e);
    for (const Point& q : head) {
        double v = editor::dot(t, q - e);
        if (v > forward) {
            forward = v;
            tip = q;
        }
    }
    // One barb is enough: a head sample at least 8 points and 4 percent of the shaft away from the
    // tip, lying within 80 degrees of straight back.
    bool barb = false;
    for (const Point& q : head) {
        double dist = editor::distance(q, tip);
        if (dist >= std::max(0.04 * lPrime, 8.0) && dist > 0 &&
            -editor::dot(t, q - tip) / dist >= 0.17364817766693041) {
            barb = true;
            break;
        }
    }
    if (!barb) return std::nullopt;

    Points k = trimmed;
    // The tip is added so that the fitted curve ends there and not at the corner.
    k.push_back(tip);
    const Point a = k.front();
    if (lPrime < 90 || std::abs(turning.sum) < 0.20943951023931953) return std::nullopt;

    // The simpler quadratic is tried first, with tighter limits than the cubic. An empty second
    // control point marks that result.
    if (auto q = fitQuadraticControl(k)) {
        Points samples;
        for (int j = 0; j <= 64; ++j) samples.push_back(quadraticPoint(a, *q, tip, j / 64.0));
        SampleDistance dist = distanceToSamples(k, samples, lPrime);
        if (dist.rms < 0.02 && dist.max < 0.05) return FreeformArrowFit{a, tip, *q, std::nullopt};
    }
    auto cubic = fitCubicRefined(k, tip);
    if (!cubic) return std::nullopt;
    Points samples;
    for (int j = 0; j <= 96; ++j) samples.push_back(cubicPoint(a, cubic->first, cubic->second, tip, j / 96.0));
    SampleDistance dist = distanceToSamples(k, samples, lPrime);
    if (dist.rms < 0.025 && dist.max < 0.07) return FreeformArrowFit{a, tip, cubic->first, cubic->second};
    return std::nullopt;
}

} // namespace quillora::recognition
