/*
 * Builds a SOFA file with netCDF: global attributes and dimensions first, then the variables with
 * their attributes, and the data after nc_enddef. The netCDF statuses pass through one Writer,
 * which remembers the first failure, so most steps need no check of their own. Creation is checked
 * at once, the rest after the file is closed. The caller's vectors must match the stated counts,
 * because whole variables are written from them.
 */
#include "tests/support/sofa_writer.h"

#include <netcdf.h>

namespace veltrix::testing {
namespace {

// netCDF calls in order; the first failure stops the rest.
class Writer {
 public:
  bool ok() const { return status_ == NC_NOERR; }
  std::string error() const { return nc_strerror(status_); }
  // The netCDF call is evaluated as the argument, so it runs even after an earlier failure; its
  // status is then dropped, which keeps the first error as the one reported.
  void operator()(int status) {
    if (status_ == NC_NOERR) status_ = status;
  }

 private:
  int status_ = NC_NOERR;
};

void Text(Writer& w, int id, int var, const char* name, const std::string& value) {
  w(nc_put_att_text(id, var, name, value.size(), value.c_str()));
}

}  // namespace

bool WriteSofa(const std::string& path, const SofaContents& c, std::string& error) {
  const int measurements = static_cast<int>(c.positions.size() / 3);
  int id = 0;
  Writer w;
  w(nc_create(path.c_str(), NC_CLOBBER | NC_NETCDF4, &id));
  // Without a created file there is no valid id to write to or close, so this failure returns at
  // once.
  if (!w.ok()) {
    error = w.error();
    return false;
  }
  const struct {
    const char* name;
    std::string value;
  } globals[] = {
      {"Conventions", "SOFA"},
      {"Version", "1.0"},
      {"SOFAConventions", c.convention},
      {"SOFAConventionsVersion", "1.0"},
      {"APIName", "veltrix tests"},
      {"APIVersion", "1.0"},
      {"DataType", "FIR"},
      {"RoomType", "free field"},
      {"Title", "synthetic set"},
      {"DateCreated", "2026-01-01 00:00:00"},
      {"DateModified", "2026-01-01 00:00:00"},
      {"AuthorContact", "-"},
      {"Organization", "-"},
      {"License", "-"},
      {"ListenerShortName", "sphere"},
  };
  for (const auto& g : globals) Text(w, id, NC_GLOBAL, g.name, g.value);

  int dimI = 0, dimC = 0, dimR = 0, dimE = 0, dimN = 0, dimM = 0;
  w(nc_def_dim(id, "I", 1, &dimI));
  w(nc_def_dim(id, "C", 3, &dimC));
  w(nc_def_dim(id, "R", static_cast<size_t>(c.receiverCount), &dimR));
  w(nc_def_dim(id, "E", 1, &dimE));
  w(nc_def_dim(id, "N", static_cast<size_t>(c.tapCount), &dimN));
  w(nc_def_dim(id, "M", static_cast<size_t>(measurements), &dimM));

  // A nullptr for type or units leaves that attribute out. The order of dims sets the layout of
  // the data, the last one varying fastest.
  auto variable = [&](const char* name, std::vector<int> dims, const char* type,
                      const char* units) {
    int var = 0;
    w(nc_def_var(id, name, NC_DOUBLE, static_cast<int>(dims.size()), dims.data(), &var));
    if (type != nullptr) Text(w, id, var, "Type", type);
    if (units != nullptr) Text(w, id, var, "Units", units);
    return var;
  };
  const int listener = variable("ListenerPosition", {dimI, dimC}, "cartesian", "metre");
  const int up = variable("ListenerUp", {dimI, dimC}, "cartesian", "metre");
  const int view = variable("ListenerView", {dimI, dimC}, "cartesian", "metre");
  const int receiver = variable("ReceiverPosition", {dimR, dimC, dimI}, "cartesian", "metre");
  const int source = variable("SourcePosition", {dimM, dimC}, "spherical", "degree, degree, metre");
  const int emitter = variable("EmitterPosition", {dimE, dimC, dimI}, "cartesian", "metre");
  // Taps vary fastest, then receivers: with 2 receivers and 128 taps, the response of measurement
  // 1, receiver 1 starts at (1 * 2 + 1) * 128 = 384.
  const int ir = variable("Data.IR", {dimM, dimR, dimN}, nullptr, nullptr);
  const int rate =
      variable("Data.SamplingRate", {c.ratePerMeasurement ? dimM : dimI}, nullptr, "hertz");
  const int delay = variable("Data.Delay", {dimI, dimR}, nullptr, nullptr);
  w(nc_enddef(id));

  const double origin[3] = {0.0, 0.0, 0.0};
  const double upward[3] = {0.0, 0.0, 1.0};
  const double forward[3] = {1.0, 0.0, 0.0};
  w(nc_put_var_double(id, listener, origin));
  w(nc_put_var_double(id, up, upward));
  w(nc_put_var_double(id, view, forward));
  w(nc_put_var_double(id, receiver, c.receivers.data()));
  w(nc_put_var_double(id, source, c.positions.data()));
  w(nc_put_var_double(id, emitter, origin));
  const std::vector<double> responses(c.responses.begin(), c.responses.end());
  w(nc_put_var_double(id, ir, responses.data()));
  // The length must follow the dimension chosen for Data.SamplingRate above: one value per
  // measurement, or a single one.
  const std::vector<double> rates(c.ratePerMeasurement ? measurements : 1, c.sampleRateHz);
  w(nc_put_var_double(id, rate, rates.data()));
  const std::vector<double> delays(static_cast<size_t>(c.receiverCount), 0.0);
  w(nc_put_var_double(id, delay, delays.data()));
  // Closing before the check releases the file even after a failed step, and lets an error raised
  // while closing reach the caller.
  w(nc_close(id));
  if (!w.ok()) {
    error = w.error();
    return false;
  }
  return true;
}

}  // namespace veltrix::testing
