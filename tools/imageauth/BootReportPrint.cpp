/*
 * Turns a finished BOOT_REPORT into readable text or into JSON without changing it or touching the
 * platform. Both forms walk the same lists in the same order and use the same helpers for status
 * codes and hex values, so a field added to the report needs a place in each. The linked driver's
 * module state appears only when DriverStateShown is set; otherwise its fields hold just their
 * defaults.
 */
#include <iomanip>

#include "tools/imageauth/BootReport.h"
#include "tools/imageauth/Names.h"

namespace tool {

namespace {

void Section(std::ostream& Out, const char* Title) { Out << "\n" << Title << "\n"; }

void PrintDriverState(const BOOT_REPORT& Report, std::ostream& Out) {
  Out << "  trace base " << Hex(Report.TraceBase, 8) << ", trace channel at " << Hex(Report.TraceChannelAddress)
      << "\n";
  Out << "  scratch arena " << (Report.ScratchArena ? "present" : "absent") << "\n";
  // With no handlers the line ends in "none registered" and the loop below prints nothing;
  // otherwise the handlers follow, numbered from 0.
  Out << "  authentication handlers: " << (Report.Handlers.empty() ? "none registered" : "") << "\n";
  for (size_t Index = 0; Index < Report.Handlers.size(); Index++) {
    Out << "    " << Index << ": " << Report.Handlers[Index] << "\n";
  }
}

}  // namespace

void PrintBootReport(const BOOT_REPORT& Report, std::ostream& Out) {
  Out << "Driver: " << Report.Driver << "\n";
  Out << "DriverEntry returned " << StatusName(Report.EntryStatus) << "\n";

  Section(Out, "Handles: the one the driver was started with, and those it created");
  // An empty list still gets its heading and "none", so a reader can tell nothing found from
  // nothing printed. The sections for events, tables and pool do the same.
  if (Report.Handles.empty()) Out << "  none\n";
  for (const HANDLE_PROTOCOLS& Handle : Report.Handles) {
    Out << "  " << Handle.Handle << "\n";
    for (const std::string& Protocol : Handle.Protocols) Out << "    " << Protocol << "\n";
  }

  Section(Out, "Events armed by the driver");
  if (Report.Events.empty()) Out << "  none\n";
  for (const ARMED_EVENT& Event : Report.Events) {
    Out << "  " << Event.Notify << ": " << Event.Type << " at " << Event.Tpl << ", " << Event.Trigger
        << (Event.Closed ? " (closed)" : "") << "\n";
  }

  Section(Out, "Configuration tables");
  if (Report.ConfigurationTables.empty()) Out << "  none\n";
  for (const CONFIGURATION_TABLE_ENTRY& Table : Report.ConfigurationTables) {
    Out << "  " << Table.Guid << " " << Table.Name << (Table.InstalledByDriver ? "  (installed by the driver)" : "")
        << "\n";
  }

  Section(Out, "Pool held by the driver");
  if (Report.Pool.empty()) Out << "  none\n";
  for (const POOL_USE& Use : Report.Pool) {
    // setw holds for the next value only, while left and right stay set on the stream, hence the
    // switch back to right before the byte count. A type name longer than 24 characters is not
    // cut; it pushes the columns to the right.
    Out << "  " << std::left << std::setw(24) << Use.Type << std::right << std::setw(8) << Use.Bytes << " bytes in "
        << Use.Buffers << (Use.Buffers == 1 ? " buffer" : " buffers") << "\n";
  }

  // Without this check a .efi's report would show zeros and "absent" as if they had been read from
  // the driver.
  if (Report.DriverStateShown) {
    Section(Out, "Module state of the linked driver (a loaded .efi keeps its own inside its image)");
    PrintDriverState(Report, Out);
  }

  Section(Out, "Requests");
  Out << "  (path " << Report.RequestPath << ")\n";
  for (const REQUEST_ANSWER& Answer : Report.Requests) {
    // Padding the request to 52 characters lines up the arrows; right then restores the stream's
    // usual alignment for later output.
    Out << "  " << std::left << std::setw(52) << Answer.Request << std::right << " -> " << StatusName(Answer.Status);
    if (!Answer.Detail.empty()) Out << "  (" << Answer.Detail << ")";
    Out << "\n";
  }

  // Unlike the other lists, empty notes leave out the whole section, heading included.
  if (!Report.Notes.empty()) {
    Section(Out, "Notes");
    for (const std::string& Note : Report.Notes) Out << "  " << Note << "\n";
  }
}

// ordered_json keeps keys in the order they are inserted, so the order of these statements is the
// order of the output.
nlohmann::ordered_json BootReportJson(const BOOT_REPORT& Report) {
  nlohmann::ordered_json Json;
  Json["driver"] = Report.Driver;
  Json["entryStatus"] = StatusName(Report.EntryStatus);
  // Each list is set to an empty array before its loop, so a report without entries gives []
  // instead of a missing key.
  Json["handles"] = nlohmann::ordered_json::array();
  for (const HANDLE_PROTOCOLS& Handle : Report.Handles) {
    Json["handles"].push_back({{"handle", Handle.Handle}, {"protocols", Handle.Protocols}});
  }
  Json["events"] = nlohmann::ordered_json::array();
  for (const ARMED_EVENT& Event : Report.Events) {
    Json["events"].push_back({{"notify", Event.Notify},
                              {"type", Event.Type},
                              {"tpl", Event.Tpl},
                              {"trigger", Event.Trigger},
                              {"closed", Event.Closed}});
  }
  Json["configurationTables"] = nlohmann::ordered_json::array();
  for (const CONFIGURATION_TABLE_ENTRY& Table : Report.ConfigurationTables) {
    Json["configurationTables"].push_back(
        {{"guid", Table.Guid}, {"name", Table.Name}, {"installedByDriver", Table.InstalledByDriver}});
  }
  Json["pool"] = nlohmann::ordered_json::array();
  for (const POOL_USE& Use : Report.Pool) {
    Json["pool"].push_back({{"type", Use.Type}, {"buffers", Use.Buffers}, {"bytes", Use.Bytes}});
  }
  // For a .efi the key is absent altogether, so a consumer must test for it before reading the
  // trace, arena or handlers.
  if (Report.DriverStateShown) {
    Json["linkedDriverState"] = {
        {"trace", {{"base", Hex(Report.TraceBase, 8)}, {"channelAddress", Hex(Report.TraceChannelAddress)}}},
        {"scratchArena", Report.ScratchArena},
        {"handlers", Report.Handlers}};
  }
  Json["requestPath"] = Report.RequestPath;
  Json["requests"] = nlohmann::ordered_json::array();
  for (const REQUEST_ANSWER& Answer : Report.Requests) {
    Json["requests"].push_back(
        {{"request", Answer.Request}, {"status", StatusName(Answer.Status)}, {"detail", Answer.Detail}});
  }
  // A vector of strings converts directly to a JSON array, and an empty one gives [].
  Json["notes"] = Report.Notes;
  return Json;
}

}  // namespace tool
