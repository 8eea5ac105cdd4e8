/*
 * Runs the shared checks before a command's own work, and loads and fills event message texts.
 * CommonCheck goes through the root pre-run, a ping and the output format in that order and stops
 * at the first refusal. The event catalogue and the placeholder replacement do not depend on those
 * checks: one reads a JSON file into a map, the other works on strings alone.
 */
#include "internal/tvutils/tvutils.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "internal/tvapi/client.h"
#include "internal/tvoutput/output.h"
#include "plat/platform.h"
#include "tarvoapi_public.pb.h"

namespace tvutils {

bool CheckTarvoServer() {
  auto client = tvapi::GetAPIClient();
  if (!client) return false;
  const auto deadline = tvapi::Deadline::after(tvapi::timeouts().ping);
  // The seed differs from call to call, so the expected reply has to be worked out from this very
  // request.
  std::mt19937 gen(static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
  const uint32_t seed = static_cast<uint32_t>(gen());
  tvapi::PingRequest req;
  req.set_seed(seed);
  tvapi::PingReply reply;
  const grpc::Status st = client->Ping(deadline, req, &reply);
  return st.ok() && reply.seed() == (seed ^ tvapi::kPingHandshake);
}

common::Error CommonCheck(tvcmd::Command& cmd, const tvcmd::Args& args) {
  tvcmd::Command& root = cmd.root();
  if (root.persistent_pre_run)
    if (common::Error e = root.persistent_pre_run(cmd, args)) return e;
  // The root pre-run's error is returned as it is, while the two refusals from here on are printed
  // before they are returned.
  if (!CheckTarvoServer()) {
    common::Error e = tvoutput::GeneralError("TARVO service is not running");
    tvoutput::OutputCommandResult(cmd, e);
    return e;
  }
  const std::string& format = tvoutput::OutputFormat();
  if (format != "json" && format != "default") {
    common::Error e = tvoutput::GeneralError("output format '{}' not supported", format);
    tvoutput::OutputCommandResult(cmd, e);
    return e;
  }
  return {};
}

common::Error GetEventL10nMap(TarvoEventMap& out) {
  const std::string path = plat::host_path("C:/Program Files/Corvalspire/l10n/en-us.json");
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Error::plain("open " + path + ": no such file or directory");
  // With exceptions off, bad JSON gives a discarded value, which is tested next; wrong types
  // inside an entry still throw and are caught below.
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return common::Error::plain("invalid event catalogue: " + path);
  TarvoEventMap map;
  try {
    for (const auto& [name, entry] : doc.items()) {
      TarvoEvent ev;
      ev.code = entry.value("code", int64_t{0});
      ev.severity = entry.value("severity", std::string());
      if (entry.contains("messages"))
        ev.messages = entry.at("messages").get<std::map<std::string, std::string>>();
      // Keyed by the code, not by the entry's JSON name: of two entries with one code the later
      // replaces the earlier, and an entry without a code lands under "0".
      map[std::to_string(ev.code)] = std::move(ev);
    }
  } catch (const nlohmann::json::exception& e) {
    return common::Error::plain(std::string("invalid event catalogue: ") + e.what());
  }
  out = std::move(map);
  return {};
}

// Works in one pass, so a "${...}" inside an inserted value is not replaced again. With id = 7,
// "PD ${id} ${x}" becomes "PD 7 ${x}".
std::string ParseAndReplace(const std::string& text, const std::map<std::string, std::string>& values) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find("${", pos);
    if (open == std::string::npos) break;
    const size_t close = text.find('}', open + 2);
    if (close == std::string::npos) break;
    out.append(text, pos, open - pos);
    auto it = values.find(text.substr(open + 2, close - open - 2));
    if (it != values.end())
      out += it->second;
    else
      out.append(text, open, close - open + 1);
    pos = close + 1;
  }
  // Also copies an unclosed "${" and what follows it, since the loop stops without moving pos.
  out.append(text, pos, std::string::npos);
  return out;
}

std::string NumaNodeStr(int32_t node) { return node < 0 ? "N/A" : std::to_string(node); }

}  // namespace tvutils
