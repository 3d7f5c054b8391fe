#include "tools/render_plot.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <tuple>
#include <vector>

#include "tools/ear_levels.h"
#include "tools/interruption.h"
#include "tools/output_target.h"
#include "tools/tool_error.h"

namespace veltrix::render {
namespace {

constexpr int kWidth = 1440;
constexpr int kHeight = 760;
// Longer renders label their time axis in minutes.
constexpr double kMinutesFromSeconds = 120.0;
constexpr double kHeadRadiusMetres = 0.09;

struct Rgb {
  double r, g, b;
};

constexpr Rgb kInk{0.13, 0.13, 0.16};
constexpr Rgb kGrid{0.86, 0.87, 0.89};
constexpr Rgb kMuted{0.45, 0.46, 0.50};
constexpr Rgb kLeftEar{0.12, 0.42, 0.80};
constexpr Rgb kRightEar{0.85, 0.22, 0.18};

// Time colours, from the start of the render (dark blue) to its end (amber), shared by the
// path and the direction track so that a place on one is found on the other.
Rgb TimeColour(double fraction) {
  static constexpr Rgb kStops[] = {{0.16, 0.11, 0.48},
                                   {0.45, 0.15, 0.62},
                                   {0.77, 0.25, 0.47},
                                   {0.95, 0.50, 0.22},
                                   {0.96, 0.78, 0.15}};
  constexpr int kLast = static_cast<int>(std::size(kStops)) - 1;
  const double x = std::clamp(fraction, 0.0, 1.0) * kLast;
  const int i = std::min(static_cast<int>(x), kLast - 1);
  const double f = x - i;
  return {kStops[i].r + f * (kStops[i + 1].r - kStops[i].r),
          kStops[i].g + f * (kStops[i + 1].g - kStops[i].g),
          kStops[i].b + f * (kStops[i + 1].b - kStops[i].b)};
}

void SetColour(cairo_t* cr, const Rgb& c, double alpha = 1.0) {
  cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}

// Draws `text` with its baseline at y, aligned by alignX (0 left, 0.5 centre, 1 right), and
// returns its width.
double Text(cairo_t* cr, double x, double y, const std::string& text, double size,
            double alignX = 0.0, bool bold = false) {
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  cairo_move_to(cr, x - alignX * extents.x_advance, y);
  cairo_show_text(cr, text.c_str());
  cairo_new_path(cr);
  return extents.x_advance;
}

std::string Printf(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// A round step for grid lines: 1, 2 or 5 times a power of ten.
double NiceStep(double span, int wanted) {
  const double raw = span / wanted;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double m : {1.0, 2.0, 5.0}) {
    if (m * power >= raw) return m * power;
  }
  return 10.0 * power;
}

// The unit of the time axis: seconds, or minutes for long renders.
double TimeUnitSeconds(double totalSeconds) {
  return totalSeconds > kMinutesFromSeconds ? 60.0 : 1.0;
}

struct Sample {
  double seconds;
  Vec3 relative;  // in the listener's frame
};

std::vector<Sample> SamplePath(const PlotContent& content, double totalSeconds) {
  std::vector<Sample> samples;
  // One sample every 20 ms, at least 1200 and at most 20000, so that a long orbit still draws
  // as a circle rather than as a polygon of far-apart points.
  const int kCount = static_cast<int>(std::clamp(totalSeconds / 0.02, 1200.0, 20000.0));
  for (int i = 0; i <= kCount; ++i) {
    const double t = totalSeconds * i / kCount;
    samples.push_back({t, WorldToListener(content.listener, content.trajectory->PositionAt(t))});
  }
  return samples;
}

// The top view, in the listener's frame: forward is up the page, right is to the right, so
// the picture reads as if standing behind the listener's head looking down.
void DrawTopView(cairo_t* cr, const std::vector<Sample>& path, double totalSeconds, double left,
                 double top, double size) {
  double extent = 1.0;
  for (const Sample& s : path) {
    extent = std::max({extent, std::fabs(s.relative.x), std::fabs(s.relative.z)});
  }
  extent *= 1.15;
  const double cx = left + size / 2.0;
  const double cy = top + size / 2.0;
  const double scale = size / (2.0 * extent);
  const auto px = [&](double x) { return cx + x * scale; };
  const auto py = [&](double z) { return cy - z * scale; };

  cairo_save(cr);
  cairo_rectangle(cr, left, top, size, size);
  cairo_clip(cr);
  // Rings every round number of metres around the head, and the two axes.
  const double ring = NiceStep(extent, 3);
  cairo_set_line_width(cr, 1.0);
  for (double r = ring; r <= extent * 1.5; r += ring) {
    SetColour(cr, kGrid);
    cairo_arc(cr, cx, cy, r * scale, 0.0, 2.0 * std::numbers::pi);
    cairo_stroke(cr);
    if (r > extent) continue;
    SetColour(cr, kMuted);
    Text(cr, px(r * std::cos(std::numbers::pi / 4)) + 3, py(r * std::sin(std::numbers::pi / 4)),
         Printf("%g m", r), 11);
  }
  SetColour(cr, kGrid);
  cairo_move_to(cr, left, cy);
  cairo_line_to(cr, left + size, cy);
  cairo_move_to(cr, cx, top);
  cairo_line_to(cr, cx, top + size);
  cairo_stroke(cr);
  cairo_restore(cr);

  SetColour(cr, kMuted);
  Text(cr, cx, top + 16, "front (+z)", 12, 0.5);
  Text(cr, cx, top + size - 6, "behind", 12, 0.5);
  Text(cr, left + size - 6, cy - 6, "right (+x)", 12, 1.0);
  Text(cr, left + 6, cy - 6, "left", 12, 0.0);

  // The path, coloured by time.
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_width(cr, 3.0);
  for (std::size_t i = 1; i < path.size(); ++i) {
    SetColour(cr, TimeColour(path[i].seconds / std::max(totalSeconds, 1e-9)));
    cairo_move_to(cr, px(path[i - 1].relative.x), py(path[i - 1].relative.z));
    cairo_line_to(cr, px(path[i].relative.x), py(path[i].relative.z));
    cairo_stroke(cr);
  }
  // Arrows show which way the source goes.
  for (const double at : {0.15, 0.4, 0.65, 0.9}) {
    const std::size_t i = static_cast<std::size_t>(at * (path.size() - 1));
    const std::size_t j = std::min(i + 4, path.size() - 1);
    const double dx = px(path[j].relative.x) - px(path[i].relative.x);
    const double dy = py(path[j].relative.z) - py(path[i].relative.z);
    const double length = std::hypot(dx, dy);
    if (length < 1.0) continue;
    const double ux = dx / length, uy = dy / length;
    const double x = px(path[i].relative.x), y = py(path[i].relative.z);
    SetColour(cr, TimeColour(path[i].seconds / std::max(totalSeconds, 1e-9)));
    cairo_move_to(cr, x + 11 * ux, y + 11 * uy);
    cairo_line_to(cr, x - 7 * ux + 7 * uy, y - 7 * uy - 7 * ux);
    cairo_line_to(cr, x - 7 * ux - 7 * uy, y - 7 * uy + 7 * ux);
    cairo_close_path(cr);
    cairo_fill(cr);
  }
  // Start and end of the path.
  const Sample& first = path.front();
  const Sample& last = path.back();
  SetColour(cr, TimeColour(0.0));
  cairo_arc(cr, px(first.relative.x), py(first.relative.z), 6.0, 0.0, 2.0 * std::numbers::pi);
  cairo_fill(cr);
  Text(cr, px(first.relative.x) + 9, py(first.relative.z) - 8, "start", 12, 0.0, true);
  if (std::hypot(last.relative.x - first.relative.x, last.relative.z - first.relative.z) * scale >
      12.0) {
    SetColour(cr, TimeColour(1.0));
    cairo_arc(cr, px(last.relative.x), py(last.relative.z), 6.0, 0.0, 2.0 * std::numbers::pi);
    cairo_fill(cr);
    Text(cr, px(last.relative.x) + 9, py(last.relative.z) + 16, "end", 12, 0.0, true);
  }

  // What the path's colours mean.
  const double barLeft = left + 8, barTop = top + size - 34, barWidth = 120;
  for (int i = 0; i < static_cast<int>(barWidth); ++i) {
    SetColour(cr, TimeColour(i / barWidth));
    cairo_rectangle(cr, barLeft + i, barTop, 1.5, 8);
    cairo_fill(cr);
  }
  SetColour(cr, kMuted);
  Text(cr, barLeft, barTop + 22, "0 s", 11);
  Text(cr, barLeft + barWidth, barTop + 22,
       TimeUnitSeconds(totalSeconds) > 1.0 ? Printf("%.0f min", totalSeconds / 60.0)
                                           : Printf("%.1f s", totalSeconds),
       11, 1.0);
  Text(cr, barLeft + barWidth / 2, barTop - 5, "time", 11, 0.5);

  // The head: nose forward, ears left (blue) and right (red), never drawn smaller than legible.
  const double head = std::max(kHeadRadiusMetres * scale, 22.0);
  cairo_set_line_width(cr, 2.0);
  SetColour(cr, kInk);
  cairo_move_to(cr, cx - head * 0.35, cy - head * 0.92);
  cairo_line_to(cr, cx, cy - head * 1.45);
  cairo_line_to(cr, cx + head * 0.35, cy - head * 0.92);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1.0, 1.0, 1.0);
  cairo_arc(cr, cx, cy, head, 0.0, 2.0 * std::numbers::pi);
  cairo_fill_preserve(cr);
  SetColour(cr, kInk);
  cairo_stroke(cr);
  for (const auto& [side, colour, label] :
       {std::tuple{-1.0, kLeftEar, "L"}, std::tuple{1.0, kRightEar, "R"}}) {
    SetColour(cr, colour);
    cairo_arc(cr, cx + side * head, cy, head * 0.32, 0.0, 2.0 * std::numbers::pi);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1.0, 1.0, 1.0);
    Text(cr, cx + side * head, cy + 4, label, 10, 0.5, true);
  }
}

// Where a chart lies on the picture (pixels) and the ranges its axes show.
struct Chart {
  double left, top, width, height;
  double xMin, xMax, yMin, yMax;
  double X(double x) const { return left + (x - xMin) / (xMax - xMin) * width; }
  double Y(double y) const { return top + (yMax - y) / (yMax - yMin) * height; }
};

// Grid lines every yStep; `label` names each line's value.
template <typename Label>
void DrawGrid(cairo_t* cr, const Chart& chart, double yStep, Label label, bool timeLabels) {
  cairo_set_line_width(cr, 1.0);
  for (double y = std::ceil(chart.yMin / yStep) * yStep; y <= chart.yMax + 1e-9; y += yStep) {
    SetColour(cr, kGrid);
    cairo_move_to(cr, chart.left, chart.Y(y));
    cairo_line_to(cr, chart.left + chart.width, chart.Y(y));
    cairo_stroke(cr);
    SetColour(cr, kMuted);
    Text(cr, chart.left - 6, chart.Y(y) + 4, label(y), 11, 1.0);
  }
  const double unit = TimeUnitSeconds(chart.xMax);
  const double xStep = NiceStep((chart.xMax - chart.xMin) / unit, 8) * unit;
  for (double x = 0.0; x <= chart.xMax + 1e-9; x += xStep) {
    SetColour(cr, kGrid);
    cairo_move_to(cr, chart.X(x), chart.top);
    cairo_line_to(cr, chart.X(x), chart.top + chart.height);
    cairo_stroke(cr);
    if (timeLabels) {
      SetColour(cr, kMuted);
      Text(cr, chart.X(x), chart.top + chart.height + 15, Printf("%g", x / unit), 11, 0.5);
    }
  }
  SetColour(cr, kMuted);
  cairo_rectangle(cr, chart.left, chart.top, chart.width, chart.height);
  cairo_stroke(cr);
}

double AzimuthDegrees(const Vec3& v) { return std::atan2(v.x, v.z) * 180.0 / std::numbers::pi; }

double ElevationDegrees(const Vec3& v) {
  return std::atan2(v.y, std::hypot(v.x, v.z)) * 180.0 / std::numbers::pi;
}

// Tints the chart's background by the side the source is on, pale blue while it is to the left
// and pale red while it is to the right, so the louder ear can be checked against it.
// A source that changes sides more often than this (a long render of a fast orbit) would tint
// the chart in stripes too fine to read, so it is left plain.
constexpr int kMaxTintedSideChanges = 40;

void DrawSideTint(cairo_t* cr, const std::vector<Sample>& path, const Chart& chart) {
  int sideChanges = 0;
  for (std::size_t i = 1; i < path.size(); ++i) {
    sideChanges += (path[i - 1].relative.x > 0.0) != (path[i].relative.x > 0.0);
  }
  if (sideChanges > kMaxTintedSideChanges) return;
  for (std::size_t i = 1; i < path.size(); ++i) {
    const Vec3& v = path[i].relative;
    const double length = std::hypot(v.x, v.z);
    if (length <= 0.0) continue;
    const double side = v.x / length;  // -1 fully left, +1 fully right
    SetColour(cr, side > 0.0 ? kRightEar : kLeftEar, 0.10 * std::fabs(side));
    const double x0 = chart.X(path[i - 1].seconds);
    cairo_rectangle(cr, x0, chart.top, chart.X(path[i].seconds) - x0 + 0.5, chart.height);
    cairo_fill(cr);
  }
}

void DrawLevels(cairo_t* cr, const std::vector<EarLevel>& levels, const Chart& chart) {
  cairo_save(cr);
  cairo_rectangle(cr, chart.left, chart.top, chart.width, chart.height);
  cairo_clip(cr);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  for (const bool right : {false, true}) {
    SetColour(cr, right ? kRightEar : kLeftEar, 0.9);
    cairo_set_line_width(cr, right ? 2.0 : 3.2);
    for (std::size_t i = 0; i < levels.size(); ++i) {
      const double db = right ? levels[i].rightDb : levels[i].leftDb;
      const double x = chart.X(levels[i].timeSeconds);
      const double y = chart.Y(std::max(db, chart.yMin));
      if (i == 0) {
        cairo_move_to(cr, x, y);
      } else {
        cairo_line_to(cr, x, y);
      }
    }
    cairo_stroke(cr);
  }
  cairo_restore(cr);
}

// One angle of the source over time, coloured by time; `angle` gives it in degrees.
template <typename Angle>
void DrawAngle(cairo_t* cr, const std::vector<Sample>& path, double totalSeconds,
               const Chart& chart, Angle angle) {
  cairo_save(cr);
  cairo_rectangle(cr, chart.left, chart.top, chart.width, chart.height);
  cairo_clip(cr);
  cairo_set_line_width(cr, 3.0);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  for (std::size_t i = 1; i < path.size(); ++i) {
    const double a0 = angle(path[i - 1].relative);
    const double a1 = angle(path[i].relative);
    if (std::fabs(a1 - a0) > 180.0) continue;  // wrapping round behind the head
    SetColour(cr, TimeColour(path[i].seconds / std::max(totalSeconds, 1e-9)));
    cairo_move_to(cr, chart.X(path[i - 1].seconds), chart.Y(a0));
    cairo_line_to(cr, chart.X(path[i].seconds), chart.Y(a1));
    cairo_stroke(cr);
  }
  cairo_restore(cr);
}

cairo_status_t WriteToDescriptor(void* closure, const unsigned char* data, unsigned int length) {
  const int descriptor = *static_cast<const int*>(closure);
  while (length > 0) {
    if (Interrupted()) return CAIRO_STATUS_WRITE_ERROR;
    const ssize_t written = write(descriptor, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return CAIRO_STATUS_WRITE_ERROR;
    data += written;
    length -= static_cast<unsigned int>(written);
  }
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

namespace {

void Draw(OutputTarget& file, const PlotContent& content) {
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight), cairo_surface_destroy);
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> context(cairo_create(surface.get()),
                                                             cairo_destroy);
  cairo_t* cr = context.get();
  cairo_set_source_rgb(cr, 1.0, 1.0, 1.0);
  cairo_paint(cr);

  const double totalSeconds = std::max(content.seconds, 1e-3);
  const std::vector<Sample> path = SamplePath(content, totalSeconds);
  const std::vector<EarLevel>& levels = content.levels;

  SetColour(cr, kInk);
  Text(cr, 24, 34, content.title, 20, 0.0, true);
  SetColour(cr, kMuted);
  Text(cr, 24, 56, content.subtitle, 13);

  // Left: the path seen from above.
  const double viewTop = 86;
  const double viewSize = kHeight - viewTop - 24;
  SetColour(cr, kInk);
  Text(cr, 24, viewTop - 8, "Source path around the listener, seen from above", 14, 0.0, true);
  DrawTopView(cr, path, totalSeconds, 24, viewTop, viewSize);

  // Right: ear levels, then the source's direction, on one time axis.
  const double chartLeft = 24 + viewSize + 100;
  const double chartWidth = kWidth - chartLeft - 24;
  double peakDb = kSilenceDb;
  for (const EarLevel& level : levels) peakDb = std::max({peakDb, level.leftDb, level.rightDb});
  // Whole 12 dB steps, 48 dB tall, with the floor at kSilenceDb or lower.
  const double yMax = std::clamp(std::ceil((peakDb + 3.0) / 12.0) * 12.0, -12.0, 0.0);
  const Chart levelChart{chartLeft, viewTop, chartWidth, 270, 0.0, totalSeconds, yMax - 48.0, yMax};
  SetColour(cr, kInk);
  const double titleWidth =
      Text(cr, chartLeft, viewTop - 8, "Level at each ear (dBFS)", 14, 0.0, true);
  SetColour(cr, kMuted);
  Text(cr, chartLeft + titleWidth + 8, viewTop - 8, "tinted by the side the source is on", 12);
  DrawSideTint(cr, path, levelChart);
  DrawGrid(
      cr, levelChart, 12.0, [](double db) { return Printf("%g", db); }, false);
  DrawLevels(cr, levels, levelChart);
  // Legend.
  const double legendX = chartLeft + chartWidth - 150;
  for (const auto& [row, colour, label] :
       {std::tuple{0, kLeftEar, "left ear"}, std::tuple{1, kRightEar, "right ear"}}) {
    SetColour(cr, colour);
    cairo_set_line_width(cr, 3.0);
    cairo_move_to(cr, legendX + row * 75, viewTop - 12);
    cairo_line_to(cr, legendX + row * 75 + 18, viewTop - 12);
    cairo_stroke(cr);
    SetColour(cr, kInk);
    Text(cr, legendX + row * 75 + 22, viewTop - 8, label, 12);
  }

  const double directionTop = viewTop + levelChart.height + 44;
  const Chart directionChart{chartLeft, directionTop, chartWidth, 150,
                             0.0,       totalSeconds, -180.0,     180.0};
  SetColour(cr, kInk);
  Text(cr, chartLeft, directionTop - 8, "Source direction (degrees from straight ahead)", 14, 0.0,
       true);
  DrawGrid(
      cr, directionChart, 90.0,
      [](double degrees) -> std::string {
        if (degrees > 135.0 || degrees < -135.0) return Printf("%+g behind", degrees);
        if (degrees > 45.0) return "+90 right";
        if (degrees < -45.0) return "-90 left";
        return "0 ahead";
      },
      false);
  DrawAngle(cr, path, totalSeconds, directionChart, AzimuthDegrees);

  const double elevationTop = directionTop + directionChart.height + 40;
  const Chart elevationChart{chartLeft, elevationTop, chartWidth, kHeight - elevationTop - 56,
                             0.0,       totalSeconds, -90.0,      90.0};
  SetColour(cr, kInk);
  Text(cr, chartLeft, elevationTop - 8, "Source elevation (degrees above the ears)", 14, 0.0, true);
  DrawGrid(
      cr, elevationChart, 45.0,
      [](double degrees) -> std::string {
        if (degrees > 67.5) return "+90 above";
        if (degrees < -67.5) return "-90 below";
        return Printf("%+g", degrees);
      },
      true);
  DrawAngle(cr, path, totalSeconds, elevationChart, ElevationDegrees);
  SetColour(cr, kMuted);
  Text(cr, chartLeft + chartWidth / 2, kHeight - 14,
       TimeUnitSeconds(totalSeconds) > 1.0 ? "time (min)" : "time (s)", 12, 0.5);

  cairo_surface_flush(surface.get());
  int descriptor = file.descriptor();
  if (cairo_surface_write_to_png_stream(surface.get(), WriteToDescriptor, &descriptor) !=
      CAIRO_STATUS_SUCCESS) {
    StopIfInterrupted();
    throw ToolError("cannot write plot '" + file.path() + "'");
  }
}

}  // namespace

void DrawRenderPlot(OutputTarget& file, const PlotContent& content) {
  // Cairo and fontconfig keep font caches for the life of the process; the plot is drawn once,
  // so they are emptied afterwards and leak checkers see a clean exit.
  struct ReleaseCaches {
    ~ReleaseCaches() {
      cairo_debug_reset_static_data();
      FcFini();
    }
  } releaseCaches;
  Draw(file, content);
}

}  // namespace veltrix::render
