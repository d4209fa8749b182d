// String-table speed: 20,000 "[PROPERTIES]" entries, each using one
// "[STRINGS]" name, run after a table of 100 names and after a table of
// 10,000 names. Both scripts hold the same entries and log the same records:
// the small table holds every hundredth name of the large one, and the
// entries use only those names, spread over the whole large table.
//
// A script with a larger table also has more "[STRINGS]" entries to read and
// log, so each table is also timed without the entries; the difference of the
// best times is the time the entries take with that table. Times are
// processor time of this process.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/host/device.h"
#include "restore/restore.h"
#include "script/interpreter.h"
#include "script/process_values.h"

namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 20000;
constexpr int kSmallTable = 100;
constexpr int kLargeTable = 10000;
constexpr int kStride = kLargeTable / kSmallTable;
constexpr int kRepetitions = 9;
constexpr double kLimit = 1.5;

std::string Name(int number) { return "Name" + std::to_string(number); }
std::string Replacement(int number) { return "\\Program Files\\App" + std::to_string(number); }
// Entry i uses the (i % 100)-th name of the small table.
int NameOfEntry(int entry) { return (entry % kSmallTable) * kStride; }
std::string EntryKey(int entry) { return "Property" + std::to_string(entry); }
std::string EntryValue(int entry) { return "\\file" + std::to_string(entry) + ".txt"; }

// The package header and a "[STRINGS]" section holding every `stride`-th of
// the large table's names, then a "[PROPERTIES]" section with `entries` entries.
std::string Script(int stride, int entries) {
  std::string text = "[TESSARINE]\r\n[STRINGS]\r\n";
  for (int number = 0; number < kLargeTable; number += stride) {
    text += Name(number) + " = " + Replacement(number) + "\r\n";
  }
  text += "[PROPERTIES]\r\n";
  for (int i = 0; i < entries; ++i) {
    text += EntryKey(i) + " = $" + Name(NameOfEntry(i)) + "$" + EntryValue(i) + "\r\n";
  }
  return text;
}

// The records the entries must leave in the log, and the completion line.
std::string ExpectedEntryRecords() {
  std::string text;
  for (int i = 0; i < kEntries; ++i) {
    text += "Processing Section: [PROPERTIES], Status: Complete\r\n   Item: " + EntryKey(i) +
            "\r\n   Value: " + Replacement(NameOfEntry(i)) + EntryValue(i) + "\r\n";
  }
  return text + "\r\n*** Processing complete ***\r\n";
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Processor time of one run of the script: the runs are short, and on a busy
// machine their wall-clock time mostly measures the other processes.
double RunSeconds(const std::string& device_path) {
  tes::ResetProcessState();
  tes::Process().install_directory = "";
  const std::clock_t start = std::clock();
  tes::ProcessScript(device_path);
  return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

// The log from the first "[PROPERTIES]" record on.
std::string EntryRecordsOfLog(const std::string& log_path) {
  const std::string log = ReadFile(log_path);
  const size_t first = log.find("Processing Section: [PROPERTIES]");
  return first == std::string::npos ? std::string() : log.substr(first);
}

// One table's two scripts on the device and the best time of each.
struct TableRuns {
  int names = 0;
  std::string with_entries;  // device paths
  std::string table_only;
  double best_with_entries = 0;
  double best_table_only = 0;
  double Entries() const { return best_with_entries - best_table_only; }
};

bool WriteScripts(const std::string& fs_dir, TableRuns* table) {
  const int stride = kLargeTable / table->names;
  const std::string base = "Table" + std::to_string(table->names);
  table->with_entries = "\\" + base + "WithEntries.dat";
  table->table_only = "\\" + base + "Only.dat";
  return WriteFile(fs_dir + "/" + base + "WithEntries.dat", Script(stride, kEntries)) &&
         WriteFile(fs_dir + "/" + base + "Only.dat", Script(stride, 0));
}

// Runs both scripts once, keeping the best times; false when the entries'
// log records are not the expected ones.
bool RunOnce(const std::string& log_path, const std::string& expected, bool first,
             TableRuns* table) {
  const double with_entries = RunSeconds(table->with_entries);
  if (first && EntryRecordsOfLog(log_path) != expected) {
    std::fprintf(stderr, "table of %d names: the entries' log records differ from the expected\n",
                 table->names);
    return false;
  }
  const double table_only = RunSeconds(table->table_only);
  if (first || with_entries < table->best_with_entries) table->best_with_entries = with_entries;
  if (first || table_only < table->best_table_only) table->best_table_only = table_only;
  return true;
}

// Both tables take turns, so that a busy machine slows both alike.
bool TimeTables(const std::string& image, TableRuns* small, TableRuns* large) {
  const std::string fs_dir = image + "/fs";
  if (!WriteScripts(fs_dir, small) || !WriteScripts(fs_dir, large)) {
    std::fprintf(stderr, "cannot write the scripts into %s\n", fs_dir.c_str());
    return false;
  }
  const std::string expected = ExpectedEntryRecords();
  const std::string log_path = fs_dir + "/TesProc.dat";
  for (int run = 0; run < kRepetitions; ++run) {
    if (!RunOnce(log_path, expected, run == 0, small) ||
        !RunOnce(log_path, expected, run == 0, large)) {
      return false;
    }
  }
  return true;
}

void PrintTable(const TableRuns& table) {
  std::printf("table of %5d names: %d entries take %.3f s (whole run %.3f s, table alone %.3f s)\n",
              table.names, kEntries, table.Entries(), table.best_with_entries,
              table.best_table_only);
}

}  // namespace

int main() {
  std::string dir = (fs::temp_directory_path() / "tes-substitution-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  const std::string image = dir + "/image";
  std::string error;
  if (!platform::host::InitImage(image, &error) ||
      !platform::host::OpenDevice(image, "\\Restore\\x.exe", false, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    fs::remove_all(dir);
    return 1;
  }
  TableRuns small;
  small.names = kSmallTable;
  TableRuns large;
  large.names = kLargeTable;
  const bool ok = TimeTables(image, &small, &large);
  platform::host::CloseDevice();
  fs::remove_all(dir);
  if (!ok) return 1;

  PrintTable(small);
  PrintTable(large);
  std::printf("ratio %d names/%d names: %.2f (limit %.2f)\n", kLargeTable, kSmallTable,
              large.Entries() / small.Entries(), kLimit);
  return 0;
}
