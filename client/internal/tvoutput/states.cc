/*
 * Derives the display texts for drives and drive groups from their protobuf messages. Two
 * templates hold the rules, one for drives and one for groups, and the public functions only
 * instantiate them for the detailed and the short message type. State names lose their enum
 * prefix, and progress and status are filled in only while a job applies.
 */
#include <fmt/format.h>

#include "internal/tvoutput/output.h"
#include "tarvoapi_public.pb.h"

namespace tvoutput {

std::string TransformState(std::string_view name) {
  // Only the first underscore splits, so later ones survive in the state; a name without one is
  // returned whole.
  const size_t us = name.find('_');
  return us == std::string_view::npos ? std::string(name) : std::string(name.substr(us + 1));
}

std::string ProgressText(uint64_t cur, uint64_t end) {
  // A job without a known end (end position 0) has made no measurable progress.
  if (end == 0) return "0.00%";
  // Converting before dividing keeps the fraction: 17 of 40 gives "42.50%", where integer division
  // would give 0.
  return fmt::format("{:2.2f}%", static_cast<double>(cur) / static_cast<double>(end) * 100.0);
}

namespace {

template <class PD>
StateText pd_state(const PD& pd) {
  StateText t;
  t.state = TransformState(tvapi::PhysicalDriveState_Name(pd.state()));
  if (pd.state() == tvapi::PDS_REBUILD) {
    t.progress = ProgressText(pd.rebuild_cur_pos(), pd.rebuild_end_pos());
    // The drive's own state says only that it rebuilds; its group's state tells whether that is
    // running, waiting or failed.
    switch (pd.dg_state()) {
      case tvapi::DGS_RECOVERY: t.status = pd.dg_id() == pd.rebuilding_dg_id() ? "in-progress" : "pending"; break;
      case tvapi::DGS_FAILED:
      case tvapi::DGS_RESCUE: t.status = "failed"; break;
      case tvapi::DGS_RESYNC: t.status = "pending"; break;
      default: t.status = "in-progress"; break;
    }
    return t;
  }
  // Reached only by drives that are not rebuilding, since the branch above returns first.
  if (!pd.hotspare().empty()) t.state += " (HOTSPARE: " + pd.hotspare() + ")";
  return t;
}

template <class DG>
StateText dg_state(const DG& dg) {
  StateText t;
  t.state = TransformState(tvapi::DriveGroupState_Name(dg.state()));
  // The suffix follows the state without a space: "(cc)" while running, "(!)" after an error,
  // "(cc!)" for both.
  if (dg.cc_running() || dg.cc_error()) {
    t.state += "(";
    if (dg.cc_running()) t.state += "cc";
    if (dg.cc_error()) t.state += "!";
    t.state += ")";
  }
  // Computed for every group but used only in the three states below; elsewhere the status stays
  // empty.
  const std::string status = dg.dg_id() == dg.rebuilding_dg_id() ? "in-progress" : "pending";
  switch (dg.state()) {
    case tvapi::DGS_RECOVERY: t.status = status; break;
    case tvapi::DGS_INIT:
    case tvapi::DGS_RESYNC:
      t.progress = ProgressText(dg.sync_cur_pos(), dg.sync_end_pos());
      t.status = status;
      break;
    default: break;
  }
  return t;
}

}  // namespace

StateText GetPDIState(const tvapi::PhysicalDriveDetailInfo& pd) { return pd_state(pd); }
StateText GetPDAState(const tvapi::PhysicalDriveInfo& pd) { return pd_state(pd); }
StateText GetDGIState(const tvapi::DriveGroupInfo& dg) { return dg_state(dg); }
StateText GetDGAState(const tvapi::DriveGroupAbstract& dg) { return dg_state(dg); }

}  // namespace tvoutput
