// Draws the Medium room's impulse response as the processor renders it (48 kHz, source 1 m
// ahead, the room part alone): both ears' first 300 ms above, and the decay per octave below
// (backward-integrated energy, dB). Usage: room_picture OUT.png
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "tests/support/binaural_fixtures.h"
#include "tests/support/room_analysis.h"

namespace {

using veltrix::testing::DirectProcessor;

constexpr std::uint32_t kRate = 48000;
constexpr std::int32_t kMedium = 1;
constexpr std::int32_t kOutdoors = 3;
constexpr double kWidth = 960, kHeight = 600, kMargin = 60;

// Returns interleaved left and right samples for a unit impulse at frame 0. Each call makes its
// own processor, so no tail from one render reaches the next.
std::vector<float> Render(std::int32_t environment, std::size_t frames) {
  std::vector<float> impulse(frames, 0.0f);
  impulse[0] = 1.0f;
  DirectProcessor p(kRate);
  p.SetEnvironment(environment);
  p.SetPosition(0, 0, -1.0f);
  return p.Render(impulse);
}

void Text(cairo_t* cr, double x, double y, const char* text) {
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, text);
}

// A panel's frame and its horizontal axis in ms.
void Frame(cairo_t* cr, double top, double height, double seconds, double stepMs) {
  cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
  cairo_set_line_width(cr, 1);
  cairo_rectangle(cr, kMargin, top, kWidth - 2 * kMargin, height);
  cairo_stroke(cr);
  cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
  // The extra 0.5 ms keeps the last label should seconds * 1000 round to just under a multiple of
  // the step: 0.3 s in steps of 50 gives seven labels, 0 to 300.
  for (double ms = 0; ms <= seconds * 1000 + 0.5; ms += stepMs) {
    const double x = kMargin + (kWidth - 2 * kMargin) * ms / (seconds * 1000);
    char label[32];
    std::snprintf(label, sizeof label, "%.0f ms", ms);
    Text(cr, x - 14, top + height + 16, label);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: room_picture OUT.png\n");
    return 2;
  }
  // Evaluated left to right, the integer division rounds two seconds down to whole 1024-frame
  // blocks: 96000 / 1024 is 93, so 95232 frames, about 1.98 s.
  const std::size_t frames = 2 * kRate / 1024 * 1024;
  const std::vector<float> full = Render(kMedium, frames);
  const std::vector<float> dry = Render(kOutdoors, frames);
  std::vector<double> ear[2];
  for (int e = 0; e < 2; ++e) {
    ear[e].resize(frames);
    // Whatever both renders share cancels here, which leaves what the room adds. Frame n of ear e
    // sits at 2 * n + e in the interleaved output.
    for (std::size_t n = 0; n < frames; ++n) ear[e][n] = double(full[2 * n + e]) - dry[2 * n + e];
  }

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 12);
  const double plotWidth = kWidth - 2 * kMargin;

  // Waveforms, first 300 ms, left above right.
  const double waveTop = 40, waveHeight = 220, waveSeconds = 0.3;
  Frame(cr, waveTop, waveHeight, waveSeconds, 50);
  cairo_set_source_rgb(cr, 0, 0, 0);
  Text(cr, kMargin, waveTop - 12,
       "Medium, 48 kHz, source 1 m ahead: the room part of the impulse response (left blue, right "
       "red)");
  // One peak over both ears gives them a common scale, so a level difference between the ears
  // stays visible.
  double peak = 0;
  for (int e = 0; e < 2; ++e) {
    for (double v : ear[e]) peak = std::max(peak, std::fabs(v));
  }
  const auto waveFrames = static_cast<std::size_t>(waveSeconds * kRate);
  for (int e = 0; e < 2; ++e) {
    const double centre = waveTop + waveHeight * (e == 0 ? 0.27 : 0.73);
    cairo_set_source_rgba(cr, e == 0 ? 0.1 : 0.8, 0.2, e == 0 ? 0.8 : 0.1, 0.8);
    cairo_set_line_width(cr, 0.6);
    for (std::size_t n = 0; n < waveFrames; ++n) {
      const double x = kMargin + plotWidth * static_cast<double>(n) / waveFrames;
      // Cairo's y axis points down, so a positive sample is subtracted. The peak moves 0.25 * 220
      // = 55 units from its centre line, which keeps both traces (centres 99.4 and 200.6) inside
      // the panel from 40 to 260.
      const double y = centre - 0.25 * waveHeight * ear[e][n] / peak;
      if (n == 0) {
        cairo_move_to(cr, x, y);
      } else {
        cairo_line_to(cr, x, y);
      }
    }
    cairo_stroke(cr);
  }

  // Decay per octave, 0 to 1.2 s, 0 to -60 dB.
  const double decayTop = 330, decayHeight = 220, decaySeconds = 1.2;
  Frame(cr, decayTop, decayHeight, decaySeconds, 200);
  cairo_set_source_rgb(cr, 0, 0, 0);
  Text(cr, kMargin, decayTop - 12, "Energy decay per octave, left ear (dB; the treble dies first)");
  for (int db = 0; db >= -60; db -= 20) {
    char label[16];
    std::snprintf(label, sizeof label, "%d dB", db);
    Text(cr, 12, decayTop + decayHeight * (-db / 60.0) + 4, label);
  }
  const double octaves[] = {125, 500, 2000, 8000};
  const double colours[][3] = {{0.1, 0.1, 0.7}, {0.1, 0.6, 0.2}, {0.8, 0.5, 0.0}, {0.8, 0.1, 0.1}};
  for (int b = 0; b < 4; ++b) {
    const std::vector<double> band = veltrix::testing::OctaveBand(ear[0], kRate, octaves[b]);
    std::vector<double> energy(band.size());
    double total = 0;
    // After this loop energy[n] holds what remains from frame n on and total the whole, so the
    // curve starts at 0 dB. The sum covers the full render, past the 1.2 s drawn, so that its end
    // bends the visible part less.
    for (std::size_t n = band.size(); n-- > 0;) {
      total += band[n] * band[n];
      energy[n] = total;
    }
    cairo_set_source_rgb(cr, colours[b][0], colours[b][1], colours[b][2]);
    cairo_set_line_width(cr, 1.5);
    const auto decayFrames = static_cast<std::size_t>(decaySeconds * kRate);
    bool started = false;
    // At 48 kHz a step of 48 frames draws one point per millisecond.
    for (std::size_t n = 0; n < decayFrames && n < energy.size(); n += 48) {
      // The small term keeps the logarithm finite where no energy remains.
      const double db = 10 * std::log10(energy[n] / total + 1e-30);
      // The remaining energy never rises, so no later point could come back above the panel's
      // floor.
      if (db < -60) break;
      const double x = kMargin + plotWidth * static_cast<double>(n) / decayFrames;
      const double y = decayTop + decayHeight * (-db / 60.0);
      if (!started) {
        cairo_move_to(cr, x, y);
        started = true;
      } else {
        cairo_line_to(cr, x, y);
      }
    }
    cairo_stroke(cr);
    char label[32];
    std::snprintf(label, sizeof label, "%g Hz", octaves[b]);
    // The text takes the curve's colour, which is still the current source, and so serves as the
    // legend.
    Text(cr, kWidth - kMargin - 70, decayTop + 18 + 16 * b, label);
  }

  cairo_destroy(cr);
  // Cairo objects carry their error status along, so a surface that could not be created is also
  // reported here, not only a failed write.
  const cairo_status_t status = cairo_surface_write_to_png(surface, argv[1]);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "room_picture: cannot write %s: %s\n", argv[1],
                 cairo_status_to_string(status));
    return 1;
  }
  return 0;
}
