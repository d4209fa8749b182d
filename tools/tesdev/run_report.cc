#include "tools/tesdev/run_report.h"

#include <cstdio>
#include <map>

#include "platform/host/device.h"
#include "platform/platform.h"
#include "script/process_values.h"
#include "tools/tesdev/host_files.h"

namespace tesdev {
namespace {

// Device text (ANSI code page) as UTF-8.
std::string Utf8(std::string_view narrow) {
  return platform::host::WideToUtf8(platform::NarrowToWide(narrow));
}

std::string NoteText(tes::EntryNote note) {
  switch (note) {
    case tes::EntryNote::kNone: return "nothing on the device changed";
    case tes::EntryNote::kSourceMissing: return "source missing";
    case tes::EntryNote::kNothingMatched: return "wildcard matched nothing";
    case tes::EntryNote::kNotNewer: return "not newer";
    case tes::EntryNote::kSameFile: return "same file";
    case tes::EntryNote::kTargetKept: return "target exists and overwrite is off";
    case tes::EntryNote::kInsideBackupFolder: return "source lies in the backup folder";
    case tes::EntryNote::kValueInNumberedKey: return "value already in the numbered key";
    case tes::EntryNote::kKeyIgnored: return "section ignored the key";
    case tes::EntryNote::kOptionSet: return "option for the next entries";
    case tes::EntryNote::kSectionDoesNothing: return "the section does nothing on the device";
    case tes::EntryNote::kStringDefined: return "string for the next entries";
    case tes::EntryNote::kTextAlreadyThere: return "text already in the file";
    case tes::EntryNote::kNotOnDevice: return "not on the device";
    case tes::EntryNote::kAlreadyRunning: return "service already running";
    case tes::EntryNote::kNotRunning: return "service not running";
    case tes::EntryNote::kNotRemoved: return "folder not removed";
  }
  return "";
}

// Events of the journal that the report lists, by group.
const char* EventGroup(const std::string& event) {
  if (event == "create_process") return "processes started";
  if (event == "shell_execute") return "launch";
  if (event == "message_box") return "message boxes";
  if (event == "call_procedure") return "registrations";
  if (event == "activate_service" || event == "deregister_service") return "services";
  return nullptr;
}

std::string Member(const nlohmann::json& event, const char* name) {
  const auto it = event.find(name);
  if (it == event.end()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string EventText(const nlohmann::json& event) {
  const std::string kind = Member(event, "event");
  if (kind == "create_process") {
    return Member(event, "application") + " " + Member(event, "command_line") +
           (event.value("started", false) ? " (started)" : " (not started)");
  }
  if (kind == "shell_execute") {
    return Member(event, "file") + " " + Member(event, "parameters") +
           (event.value("accepted", false) ? " (accepted)" : " (refused)");
  }
  if (kind == "message_box") return "\"" + Member(event, "caption") + "\": " + Member(event, "text");
  if (kind == "call_procedure") {
    return Member(event, "procedure") + " " + Member(event, "library") + " -> " +
           Member(event, "result");
  }
  if (kind == "activate_service") {
    return "start " + Member(event, "name") + " " + Member(event, "instance") +
           (Member(event, "handle") == "0" ? " (failed)" : " (started)");
  }
  if (kind == "deregister_service") {
    return "stop " + Member(event, "instance") +
           (event.value("stopped", false) ? " (stopped)" : " (not stopped)");
  }
  return event.dump();
}

nlohmann::json ChangeJson(const ImageChange& change) {
  nlohmann::json object = {{"change", change.change}, {"path", change.path}};
  if (!change.before.empty()) object["before"] = change.before;
  if (!change.after.empty()) object["after"] = change.after;
  return object;
}

std::string ChangeText(const ImageChange& change) {
  std::string text = change.path;
  if (!change.before.empty() && !change.after.empty()) {
    text += "  " + change.before + " -> " + change.after;
  } else if (!change.before.empty() || !change.after.empty()) {
    text += "  " + change.before + change.after;
  }
  return text;
}

std::string Padded(const std::string& text, size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

const char* OutcomeColour(const std::string& outcome) {
  if (outcome == "done") return "\033[32m";
  if (outcome == "failed") return "\033[31m";
  return "\033[33m";
}

}  // namespace

std::string DeviceErrorMeaning(uint32_t code) {
  static const std::map<uint32_t, const char*> kMeanings = {
      {0, "no device error: the entry broke a rule of its section"},
      {2, "file not found"},
      {3, "path not found"},
      {5, "access denied (read-only or not a file)"},
      {6, "invalid handle"},
      {8, "not enough memory"},
      {18, "no more files"},
      {32, "sharing violation (file in use)"},
      {80, "file exists"},
      {87, "invalid parameter"},
      {112, "disk full"},
      {123, "bad file name"},
      {126, "module not found"},
      {127, "procedure not found"},
      {145, "folder not empty"},
      {183, "already exists"},
      {193, "not a valid library"},
      {1056, "service already running"},
      {1062, "service not active"},
  };
  const auto it = kMeanings.find(code);
  return it == kMeanings.end() ? "device error" : it->second;
}

void RunReport::Begin(const std::string& image_dir) {
  image_dir_ = image_dir;
  std::string journal;
  std::string error;
  if (ReadHostFile(image_dir_ + "/journal.jsonl", &journal, &error)) journal_read_ = journal.size();
  first_ = TakeSnapshot(image_dir_, nullptr);
  last_ = first_;
  tes::RunObserver observer;
  // What happens before a run's first entry (the pre-scan, the welcome wait)
  // belongs to no entry.
  observer.run_started = [this](std::string_view) {
    last_ = TakeSnapshot(image_dir_, &last_);
    NewEvents();
  };
  observer.entry_handled = [this](const tes::EntryOutcome& outcome) { ObserveEntry(outcome); };
  tes::SetRunObserver(std::move(observer));
}

void RunReport::End() {
  tes::SetRunObserver({});
  last_ = TakeSnapshot(image_dir_, &last_);
  NewEvents();
  changes_ = DiffSnapshots(first_, last_);
}

std::vector<nlohmann::json> RunReport::NewEvents() {
  std::vector<nlohmann::json> events;
  std::string journal;
  std::string error;
  if (!ReadHostFile(image_dir_ + "/journal.jsonl", &journal, &error)) return events;
  size_t at = journal_read_;
  while (at < journal.size()) {
    size_t end = journal.find('\n', at);
    if (end == std::string::npos) break;  // a line still being written
    nlohmann::json event = nlohmann::json::parse(journal.substr(at, end - at), nullptr, false);
    if (!event.is_discarded()) events.push_back(event);
    at = end + 1;
  }
  journal_read_ = at;
  events_.insert(events_.end(), events.begin(), events.end());
  return events;
}

void RunReport::ObserveEntry(const tes::EntryOutcome& outcome) {
  EntryReport entry;
  entry.script = Utf8(outcome.script_path);
  entry.section = Utf8(outcome.section);
  entry.key = Utf8(outcome.key);
  entry.value = Utf8(outcome.value);
  ImageSnapshot now = TakeSnapshot(image_dir_, &last_);
  // The entry's own record in the processing log is no change of its own.
  const std::string log = Utf8(tes::Process().install_directory + "\\TesProc.dat");
  entry.changes = DiffSnapshots(last_, now, log);
  last_ = std::move(now);
  entry.events = NewEvents();
  if (outcome.failed) {
    entry.outcome = "failed";
    entry.error = outcome.device_error;
    entry.reason = DeviceErrorMeaning(outcome.device_error);
  } else if (!entry.changes.empty() || (outcome.note == tes::EntryNote::kNone && !entry.events.empty())) {
    entry.outcome = "done";
  } else {
    entry.outcome = "done without effect";
    entry.reason = NoteText(outcome.note);
  }
  entries_.push_back(std::move(entry));
}

nlohmann::json RunReport::Json() const {
  nlohmann::json entries = nlohmann::json::array();
  for (const EntryReport& entry : entries_) {
    nlohmann::json object = {{"script", entry.script},   {"section", entry.section},
                             {"key", entry.key},         {"value", entry.value},
                             {"outcome", entry.outcome}, {"changes", nlohmann::json::array()},
                             {"journal", entry.events}};
    if (!entry.reason.empty()) object["reason"] = entry.reason;
    if (entry.outcome == "failed") object["error"] = entry.error;
    for (const ImageChange& change : entry.changes) object["changes"].push_back(ChangeJson(change));
    entries.push_back(std::move(object));
  }
  nlohmann::json changes = nlohmann::json::array();
  for (const ImageChange& change : changes_) changes.push_back(ChangeJson(change));
  return {{"entries", entries}, {"changes", changes}, {"journal", events_}};
}

std::string RunReport::Text(bool colour) const {
  constexpr size_t kOutcomeWidth = 21;
  constexpr size_t kGroupWidth = 19;
  const std::string indent(2 + kOutcomeWidth, ' ');
  std::string out = "== entries\n";
  std::string script;
  for (const EntryReport& entry : entries_) {
    if (entry.script != script) {
      script = entry.script;
      out += script + "\n";
    }
    const std::string outcome = Padded(entry.outcome, kOutcomeWidth);
    out += "  " + (colour ? OutcomeColour(entry.outcome) + outcome + "\033[0m" : outcome);
    out += entry.section + " " + entry.key + " = " + entry.value + "\n";
    if (entry.outcome == "failed") {
      out += indent + "error " + std::to_string(entry.error) + ": " + entry.reason + "\n";
    } else if (!entry.reason.empty()) {
      out += indent + entry.reason + "\n";
    }
    for (const ImageChange& change : entry.changes) {
      out += indent + change.change + " " + ChangeText(change) + "\n";
    }
    for (const nlohmann::json& event : entry.events) {
      const char* group = EventGroup(Member(event, "event"));
      if (group != nullptr) out += indent + EventText(event) + "\n";
    }
  }
  out += "\n== changes to the image\n";
  if (changes_.empty()) out += "  none\n";
  std::string group;
  for (const ImageChange& change : changes_) {
    const std::string heading = change.change == group ? "" : change.change;
    group = change.change;
    out += "  " + Padded(heading, kGroupWidth) + ChangeText(change) + "\n";
  }
  out += "\n== journal\n";
  std::map<std::string, std::vector<std::string>> grouped;
  for (const nlohmann::json& event : events_) {
    const char* event_group = EventGroup(Member(event, "event"));
    if (event_group != nullptr) grouped[event_group].push_back(EventText(event));
  }
  if (grouped.empty()) out += "  nothing\n";
  for (const char* name : {"processes started", "launch", "message boxes", "registrations", "services"}) {
    const auto it = grouped.find(name);
    if (it == grouped.end()) continue;
    for (size_t i = 0; i < it->second.size(); ++i) {
      out += "  " + Padded(i == 0 ? name : "", kGroupWidth) + it->second[i] + "\n";
    }
  }
  return out;
}

}  // namespace tesdev
