/*
 * Looks for a run of a stroke that forms an ellipse and returns that run without its tails. The
 * stroke is resampled, spirals are rejected, and runs that turn roughly once around are ranked by
 * how little they leave out and how small their gap is. Each run in turn must be nearly closed,
 * fit an ellipse directly or through its convex hull, and have acceptable leftover ends; the first
 * to pass wins. Most measures are relative to a bounding box, so the box must have positive width
 * and height.
 */
#include "PolygonDistance.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quillora::recognition {

using detail::squaredDistanceToPolyline;

namespace {

constexpr double pi = std::numbers::pi;

// Corrects by one turn at most, which is enough for the difference of two atan2 results. Going
// from 3.0 to -3.0 gives -6.0, which becomes about 0.28, the short way round.
double wrapAngle(double d) {
    if (d > pi) d -= 2 * pi;
    if (d < -pi) d += 2 * pi;
    return d;
}

// Gives 1 on the ellipse inscribed in the rectangle, less inside it and about 1.41 at a corner.
double normalisedRadius(Point p, const Rect& r) {
    return std::hypot((p.x - r.midX()) / (r.width() / 2), (p.y - r.midY()) / (r.height() / 2));
}

double normalisedAngle(Point p, const Rect& r) {
    return std::atan2((p.y - r.midY()) / r.height(), (p.x - r.midX()) / r.width());
}

// Running signed angle from the first point, without the jump at pi. The turn of any run is then
// one subtraction, phi[e] - phi[s].
std::vector<double> windings(const std::vector<double>& angles) {
    std::vector<double> phi(angles.size(), 0);
    for (size_t i = 1; i < angles.size(); ++i) phi[i] = phi[i - 1] + wrapAngle(angles[i] - angles[i - 1]);
    return phi;
}

} // namespace

// Least-squares fit of radius = c0 + c1 cos + c2 sin, plus c3 times the winding when asked, solved
// through the normal equations. Index 3 of the coefficients exists only with the winding term.
// Uses as many rows as the shortest input has, and gives none for empty input.
std::optional<PolarFit> fitPolarRadius(const std::vector<double>& angles, const std::vector<double>& phis,
                                       const std::vector<double>& radii, bool withWinding) {
    const size_t k = withWinding ? 4 : 3;
    const size_t rows = std::min({angles.size(), phis.size(), radii.size()});
    auto row = [&](size_t i) {
        std::vector<double> r = {1, std::cos(angles[i]), std::sin(angles[i])};
        if (withWinding) r.push_back(phis[i]);
        return r;
    };
    std::vector<std::vector<double>> m(k, std::vector<double>(k + 1, 0));
    for (size_t i = 0; i < rows; ++i) {
        auto r = row(i);
        for (size_t a = 0; a < k; ++a) {
            for (size_t b = 0; b < k; ++b) m[a][b] += r[a] * r[b];
            m[a][k] += radii[i] * r[a];
        }
    }
    auto coefficients = detail::solveAugmented(m);
    if (!coefficients || rows == 0) return std::nullopt;
    double sumSq = 0;
    for (size_t i = 0; i < rows; ++i) {
        auto r = row(i);
        double v = -radii[i];
        for (size_t a = 0; a < k; ++a) v += r[a] * (*coefficients)[a];
        sumSq += v * v;
    }
    return PolarFit{*coefficients, std::sqrt(sumSq / rows)};
}

// Fits the radius with and without a winding term; a spiral is a stroke of more than one turn
// whose radius the winding explains much better.
bool isSpiral(const Points& points, const Rect& rect) {
    Turning turning = angularTurning(points, rect);
    if (!(turning.net > 2 * pi && turning.backtrack < 0.3)) return false;
    std::vector<double> rho, angle;
    for (const Point& p : points) {
        rho.push_back(normalisedRadius(p, rect));
        angle.push_back(normalisedAngle(p, rect));
    }
    auto phi = windings(angle);
    auto g = fitPolarRadius(angle, phi, rho, false);
    auto h = fitPolarRadius(angle, phi, rho, true);
    // Empty input also ends here, so phi.back() below has an element to read.
    if (!g || !h) return false;
    if (g->rms <= 0.05) return false;
    // If the plain fit has an rms of 0.2, the winding fit must get below about 0.077. The radius
    // must also drift by more than 0.35 over the whole stroke, as with 0.05 per radian over 12.6
    // radians, which makes 0.63.
    return h->rms * h->rms < 0.15 * g->rms * g->rms && std::abs(h->coefficients[3] * phi.back()) > 0.35;
}

namespace {

// isNearlyClosed over loop[0..n) without a copy of the loop.
bool nearlyClosedRange(const Point* loop, int n, const Rect& rect) {
    auto turning = detail::angularTurningBelow(loop, static_cast<size_t>(n), rect, 0.3);
    if (!turning || !(turning->net > 4.7 && turning->net < 6.65 && turning->backtrack < 0.3)) return false;
    Point gap = loop[0] - loop[n - 1];
    if (gap.length() / std::min(rect.width(), rect.height()) < 0.12) return true;
    // A wider gap passes only if both ends head across it. The headings are taken over k points to
    // smooth out jitter, 8 of them for a loop of 96, and each must lie within about 81 degrees of
    // the gap's direction.
    int k = n > 23 ? n / 12 : 2;
    if (k >= n) return false;
    Point a = loop[k] - loop[0];
    Point b = loop[n - 1] - loop[n - 1 - k];
    double g = gap.length();
    if (!(a.length() > 0 && b.length() > 0)) return false;
    return editor::dot(gap, a) / (g * a.length()) > 0.15 && editor::dot(gap, b) / (g * b.length()) > 0.15;
}

// Bounds of any run p[s..e] of a stroke, each in constant time: the extremes of every run of a
// power-of-two length are kept, and a run is covered by two such runs that may overlap (extremes
// are exact, so the bounds equal pointsBoundingBox of the run).
class RangeBounds {
public:
    explicit RangeBounds(const Points& p) {
        const size_t n = p.size();
        levels_.push_back({});
        for (const Point& q : p) levels_[0].push_back({q.x, q.x, q.y, q.y});
        for (size_t len = 2; len <= n; len *= 2) {
            // This reference points into levels_, so it must not be used after the push_back
            // below, which may move the storage.
            const auto& prev = levels_.back();
            std::vector<Extremes> next(n - len + 1);
            for (size_t i = 0; i + len <= n; ++i) next[i] = join(prev[i], prev[i + len / 2]);
            levels_.push_back(std::move(next));
        }
    }
    // Both ends are inclusive and s must not exceed e. For 3..12 the count is 10, the level is 3,
    // and the runs 3..10 and 5..12 are joined.
    Rect of(int s, int e) const {
        const size_t count = static_cast<size_t>(e - s + 1);
        size_t level = 0;
        while ((size_t{2} << level) <= count) ++level;
        const auto& row = levels_[level];
        const Extremes x = join(row[static_cast<size_t>(s)], row[static_cast<size_t>(e + 1) - (size_t{1} << level)]);
        return Rect(x.x0, x.y0, x.x1 - x.x0, x.y1 - x.y0);
    }

private:
    struct Extremes {
        double x0, x1, y0, y1;
    };
    static Extremes join(const Extremes& a, const Extremes& b) {
        return {std::min(a.x0, b.x0), std::max(a.x1, b.x1), std::min(a.y0, b.y0), std::max(a.y1, b.y1)};
    }
    std::vector<std::vector<Extremes>> levels_;
};

} // namespace

bool isNearlyClosed(const Points& loop, const Rect& rect) {
    if (loop.empty()) return false;
    return nearlyClosedRange(loop.data(), static_cast<int>(loop.size()), rect);
}

// Fits A u² + B uv + C v² + D u + E v = 1 in coordinates where the rectangle spans -1 to 1. The
// last k points stay out of the fit, so an overshooting end can't bend the curve, and are judged
// afterwards with looser limits.
bool fitConicEllipse(const Points& points, int k, const Rect& rect) {
    const double hw = rect.width() / 2, hh = rect.height() / 2;
    const int n = static_cast<int>(points.size());
    if (k < 0 || k >= n) return false;
    std::vector<Point> uv;
    for (const Point& p : points) uv.push_back({(p.x - rect.midX()) / hw, (p.y - rect.midY()) / hh});
    std::vector<std::vector<double>> m(5, std::vector<double>(6, 0));
    for (int i = 0; i < n - k; ++i) {
        double u = uv[i].x, v = uv[i].y;
        double row[5] = {u * u, u * v, v * v, u, v};
        for (int a = 0; a < 5; ++a) {
            for (int b = 0; b < 5; ++b) m[a][b] += row[a] * row[b];
            m[a][5] += row[a];
        }
    }
    auto s = detail::solveAugmented(m);
    if (!s) return false;
    double A = (*s)[0], B = (*s)[1], C = (*s)[2], D = (*s)[3], E = (*s)[4];
    double det = A * C - B * B / 4;
    // Only these signs describe an ellipse; a hyperbola or a near-parabola stops here, before the
    // divisions by det.
    if (!(A > 0 && C > 0 && det > 1e-8)) return false;
    double x0 = (B * E / 2 - C * D) / (2 * det), y0 = (B * D / 2 - A * E) / (2 * det);
    if (!(std::abs(x0) < 0.25 && std::abs(y0) < 0.25)) return false;
    // Moving the origin to the centre turns the right-hand side into Q, so dividing by Q makes the
    // curve the level where rho2 is 1.
    double Q = A * x0 * x0 + B * x0 * y0 + C * y0 * y0 + 1;
    if (!(Q > 0)) return false;
    // Back in stroke units, because the scaling by hw and hh distorts both axis ratio and tilt. S
    // + J and S - J are proportional to the inverse squares of the short and long half-axes.
    double a2 = A / (hw * hw), c2 = C / (hh * hh), b2 = B / (hw * hh);
    double J = std::hypot(a2 - c2, b2), S = a2 + c2;
    if (!(S - J > 0)) return false;
    double ratio = std::sqrt((S + J) / (S - J));
    // An ellipse longer than 1.8 to 1 must lie within 15 degrees of horizontal or vertical;
    // rounder ones may tilt freely.
    if (!(ratio <= 1.8 || std::abs(b2) <= J / 2)) return false;
    // One stroke unit of error is forgiven, so small shapes aren't failed for jitter. With a
    // shorter half-side of 50 the slack is 0.02, and a deviation of 0.05 counts as 0.03.
    const double slack = 1 / std::min(hw, hh);
    std::vector<double> residuals;
    for (const Point& p : uv) {
        double du = p.x - x0, dv = p.y - y0;
        double rho2 = (A * du * du + B * du * dv + C * dv * dv) / Q;
        residuals.push_back(std::max(0.0, std::abs(std::sqrt(std::max(rho2, 0.0)) - 1) - slack));
    }
    auto measure = [&](int count, double rmsLimit, double maxLimit) {
        double sumSq = 0, mx = 0;
        for (int i = 0; i < count; ++i) {
            sumSq += residuals[i] * residuals[i];
            mx = std::max(mx, residuals[i]);
        }
        return std::sqrt(sumSq / count) < rmsLimit && mx < maxLimit;
    };
    if (!measure(n - k, 0.075, 0.2)) return false;
    if (k == 0) return true;
    return measure(n, 0.1, 0.4);
}

bool fitsBoundingEllipse(const Points& points) {
    if (points.empty()) return false;
    Rect b = pointsBoundingBox(points);
    if (!(std::min(b.width(), b.height()) >= 18)) return false;
    double sumSq = 0, mx = 0;
    for (const Point& p : points) {
        double dev = std::abs(normalisedRadius(p, b) - 1);
        sumSq += dev * dev;
        mx = std::max(mx, dev);
    }
    if (std::sqrt(sumSq / points.size()) < 0.1 && mx < 0.3) return true;
    // A tilted ellipse strays from the one inscribed in its box, so the general fit gets a second
    // try.
    return fitConicEllipse(points, 0, b);
}

// Sorts by x then y and builds the two halves of the hull separately. The result is closed: its
// first point is repeated at the end.
Points convexHull(const Points& points) {
    if (points.empty()) return {};
    Points sorted = points;
    std::sort(sorted.begin(), sorted.end(), [](Point a, Point b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    auto chain = [](auto begin, auto end) {
        Points out;
        for (auto it = begin; it != end; ++it) {
            Point p = *it;
            while (out.size() >= 2) {
                Point c = out[out.size() - 2], d = out.back();
                Point u = d - c, v = p - c;
                // Dropping zero cross products as well removes collinear points and repeated ones
                // in the middle of a chain.
                if (u.x * v.y - u.y * v.x <= 0)
                    out.pop_back();
                else
                    break;
            }
            out.push_back(p);
        }
        // Each chain ends where the other begins, so its last point is dropped to avoid a
        // duplicate.
        if (!out.empty()) out.pop_back();
        return out;
    };
    Points lower = chain(sorted.begin(), sorted.end());
    Points upper = chain(sorted.rbegin(), sorted.rend());
    Points hull = lower;
    hull.insert(hull.end(), upper.begin(), upper.end());
    hull.push_back(sorted.front());
    return hull;
}

// Decides whether the points outside stroke[s..e] may be ignored; x is the length that distances
// are scaled by, here the loop's shorter side. With x at 100, tails pass at once if every point is
// within 20 of the closed loop and their rms distance is below 12. Otherwise each tail is checked
// by itself.
bool tailsAreAcceptable(const Points& stroke, int s, int e, double x) {
    const int n = static_cast<int>(stroke.size());
    if (s == 0 && e == n - 1) return true;
    Points loop(stroke.begin() + s, stroke.begin() + e + 1);
    {
        bool allNear = true;
        double sum = 0;
        int count = 0;
        for (int i = 0; i < n; ++i) {
            if (i >= s && i <= e) continue;
            double d2 = squaredDistanceToPolyline(stroke[i], loop, 0, loop.size() - 1, true);
            if (!(d2 < 0.2 * 0.2 * x * x)) allNear = false;
            sum += d2 / (x * x);
            ++count;
        }
        if (allNear && std::sqrt(sum / count) < 0.12) return true;
    }
    const double L = strokePathLength(loop);
    const Rect lb = pointsBoundingBox(loop);
    auto checkTail = [&](Point anchor, const Points& tail) {
        if (tail.empty()) return true;
        Points T = {anchor};
        T.insert(T.end(), tail.begin(), tail.end());
        double t = angularTurning(T, lb).net;
        Rect grown(lb.minX() - 0.1 * x, lb.minY() - 0.1 * x, lb.width() + 0.2 * x, lb.height() + 0.2 * x);
        bool inside = std::all_of(T.begin(), T.end(), [&](Point p) {
            return p.x >= grown.minX() && p.x <= grown.maxX() && p.y >= grown.minY() && p.y <= grown.maxY();
        });
        // A tail that turns at least half a circle close to the loop's box counts as extra
        // winding, so it's excused from the excursion length limit below.
        bool curled = t >= pi && inside;
        Point last = T.back();
        bool lastOutside = !(last.x >= lb.minX() && last.x <= lb.maxX() && last.y >= lb.minY() && last.y <= lb.maxY());
        if (lastOutside && t < pi && strokePathLength(T) > L / 3) return false;
        Point prev = anchor;
        bool open = false, reachedMiddle = false;
        Point excursionStart;
        double excursionLength = 0;
        for (const Point& p : tail) {
            double D = std::sqrt(squaredDistanceToPolyline(p, loop, 0, loop.size() - 1, false));
            if (D >= 0.2 * L) return false;
            double step = editor::distance(p, prev);
            double rho = normalisedRadius(p, lb);
            if (D > 0.2 * x) {
                if (!open) {
                    open = true;
                    reachedMiddle = false;
                    excursionStart = prev;
                    excursionLength = 0;
                }
                excursionLength += step;
                if (excursionLength > L / 3 && !curled) return false;
                if (rho < 0.35) reachedMiddle = true;
            } else {
                if (open && reachedMiddle && rho > 0.65) {
                    double c = editor::distance(excursionStart, p);
                    // Rejects a nearly straight crossing through the middle, which suggests a
                    // different figure. With x at 100, an excursion that returns 80 from its start
                    // after a path of 85 fails, as 85 is below 89.6.
                    if (c > 0.5 * x && excursionLength + step < 1.12 * c) return false;
                }
                open = false;
            }
            prev = p;
        }
        return true;
    };
    if (!checkTail(stroke[s], Points(stroke.begin(), stroke.begin() + s))) return false;
    if (!checkTail(stroke[e], Points(stroke.begin() + e + 1, stroke.end()))) return false;
    return true;
}

std::optional<Points> ellipseCandidate(const Points& points) {
    Points p = resampleStroke(points, 192);
    const int n = static_cast<int>(p.size());
    if (n < 16) return std::nullopt;
    Rect b = pointsBoundingBox(p);
    if (!(std::min(b.width(), b.height()) >= 18)) return std::nullopt;
    Turning turning = angularTurning(p, b);
    if (!(turning.net + turning.backtrack < 8 * pi) || isSpiral(p, b)) return std::nullopt;
    std::vector<double> angle;
    for (const Point& q : p) angle.push_back(normalisedAngle(q, b));
    auto phi = windings(angle);

    struct Candidate {
        int s, e;
        double score;
    };
    std::vector<Candidate> candidates;
    for (int s = 0; s <= n - 9; ++s)
        for (int e = s + 8; e <= n - 1; ++e) {
            // This turn is measured about the whole stroke's box and is only a cheap filter;
            // nearlyClosedRange measures again about the run's own box.
            double turn = std::abs(phi[e] - phi[s]);
            if (!(turn > 4.7 && turn < 6.65)) continue;
            double gap = std::hypot((p[s].x - p[e].x) / b.width(), (p[s].y - p[e].y) / b.height());
            // Lower is better: the share of points left out plus the gap. With n = 192, s = 4 and
            // e = 181, 14 points are left out, so a gap of 0.05 scores about 0.12.
            if (gap < 0.72) candidates.push_back({s, e, static_cast<double>(s + (n - 1 - e)) / n + gap});
        }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& c) {
        return a.score < c.score || (a.score == c.score && a.s < c.s);
    });
    if (candidates.empty()) return std::nullopt;
    const RangeBounds bounds(p);
    for (const Candidate& c : candidates) {
        // Most candidates of a stroke that is no ellipse fail here; they are judged in place,
        // and only a loop that passes is copied out.
        const Rect lb = bounds.of(c.s, c.e);
        double g = std::min(lb.width(), lb.height());
        if (!(g >= 18) || !nearlyClosedRange(p.data() + c.s, c.e - c.s + 1, lb)) continue;
        Points loop(p.begin() + c.s, p.begin() + c.e + 1);
        Points d = resampleStroke(loop, 96);
        if (d.empty()) continue;
        // The general fit leaves out the last 8% of the points, 7 of 96, where the end may overlap
        // the start.
        bool elliptical = fitsBoundingEllipse(d) || fitConicEllipse(d, 8 * static_cast<int>(d.size()) / 100, lb);
        if (!elliptical) {
            // The hull ignores inward dents and crossed ends, so a loop spoiled only by those can
            // still pass.
            Points hull = resampleStroke(convexHull(loop), 96);
            elliptical = !hull.empty() && fitsBoundingEllipse(hull);
        }
        if (elliptical && tailsAreAcceptable(p, c.s, c.e, g)) return loop;
    }
    return std::nullopt;
}

} // namespace quillora::recognition
