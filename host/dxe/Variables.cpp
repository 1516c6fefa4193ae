// The runtime variable store: GetVariable and GetNextVariableName over the variables the host
// sets. The driver side cannot write (SetVariable keeps its EFI_UNSUPPORTED stub). Variables
// are listed in the order they were first set; setting one again keeps its place. Read faults
// set by the host answer before the store is looked at.
#include <algorithm>
#include <cstring>

#include "host/dxe/PlatformState.h"

namespace host {

namespace {

// UEFI calls this through a plain function pointer with no context argument, so the platform state
// has to come from CurrentState().
EFI_STATUS EFIAPI ServiceGetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize,
                                     VOID* Data) {
  return CurrentState()
      .Enter("GetVariable", TPL_CALLBACK)
      .GetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI ServiceGetNextVariableName(UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid) {
  return CurrentState()
      .Enter("GetNextVariableName", TPL_CALLBACK)
      .GetNextVariableName(VariableNameSize, VariableName, VendorGuid);
}

}  // namespace

void FillVariableServices(EFI_RUNTIME_SERVICES& Rt) {
  Rt.GetVariable = ServiceGetVariable;
  Rt.GetNextVariableName = ServiceGetNextVariableName;
}

// Works in a fixed order: parameters, read log, faults, then the store. A fault can therefore hit
// a name that was never set, and a read with a null parameter leaves no log entry.
EFI_STATUS Platform::State::GetVariable(CHAR16* Name, EFI_GUID* Vendor, UINT32* Attributes, UINTN* DataSize,
                                        VOID* Data) {
  if (Name == nullptr || Vendor == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::u16string Key(Name);
  // Logged before any outcome is known, so failed reads count too; a size query followed by the
  // real read adds two entries.
  VariableReads.push_back(Key);
  bool SizeQuery = Data == nullptr || *DataSize == 0;
  for (const auto& Fault : VariableFaults) {
    // For a stage other than Both, the two sides of the last comparison are booleans: a SizeQuery
    // fault hits only size queries, and a fault for the other stage hits only reads with a buffer
    // and a nonzero size.
    if (Fault.Name == Key && Fault.Vendor == *Vendor &&
        (Fault.Stage == VariableReadStage::Both || (Fault.Stage == VariableReadStage::SizeQuery) == SizeQuery)) {
      return Fault.Status;
    }
  }
  for (const auto& Variable : Variables) {
    if (Variable.Name == Key && Variable.Vendor == *Vendor) {
      // With 5 bytes stored and *DataSize 4, the caller gets 5 back and no data. A size query with
      // *DataSize 0 ends here as well, unless the variable is empty.
      if (*DataSize < Variable.Data.size()) {
        *DataSize = Variable.Data.size();
        // The attributes come back with EFI_BUFFER_TOO_SMALL as well.
        if (Attributes != nullptr) {
          *Attributes = Variable.Attributes;
        }
        return EFI_BUFFER_TOO_SMALL;
      }
      // Reached when the declared size is large enough but there is no buffer, such as null Data
      // with *DataSize 16 for 5 bytes. An empty variable needs no buffer and succeeds with size 0.
      if (Data == nullptr && !Variable.Data.empty()) {
        return EFI_INVALID_PARAMETER;
      }
      if (!Variable.Data.empty()) {
        std::memcpy(Data, Variable.Data.data(), Variable.Data.size());
      }
      *DataSize = Variable.Data.size();
      if (Attributes != nullptr) {
        *Attributes = Variable.Attributes;
      }
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Resumes from the name and GUID passed in, keeping no cursor between calls; the caller must hand
// back both unchanged from the previous answer.
EFI_STATUS Platform::State::GetNextVariableName(UINTN* NameSize, CHAR16* Name, EFI_GUID* Vendor) {
  if (NameSize == nullptr || Name == nullptr || Vendor == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The name given must end inside the buffer the caller declares.
  size_t Capacity = *NameSize / sizeof(CHAR16);
  size_t Length = 0;
  while (Length < Capacity && Name[Length] != 0) {
    Length++;
  }
  // No terminator within the declared size. A *NameSize of 0 or 1 gives Capacity 0 and is refused
  // here too.
  if (Length == Capacity) {
    return EFI_INVALID_PARAMETER;
  }
  std::u16string Current(Name, Length);
  size_t Next = 0;
  // An empty name starts the listing at index 0, and the GUID is then ignored.
  if (!Current.empty()) {
    auto It = std::find_if(Variables.begin(), Variables.end(),
                           [&](const Variable& V) { return V.Name == Current && V.Vendor == *Vendor; });
    if (It == Variables.end()) {
      return EFI_INVALID_PARAMETER;
    }
    Next = static_cast<size_t>(It - Variables.begin()) + 1;
  }
  // Covers both an empty store and the step past the last variable.
  if (Next >= Variables.size()) {
    return EFI_NOT_FOUND;
  }
  const Variable& Found = Variables[Next];
  // Bytes, terminator included: a 4-character name needs 10.
  UINTN Needed = (Found.Name.size() + 1) * sizeof(CHAR16);
  // Name and Vendor stay untouched, so the caller can retry from the same position with a larger
  // buffer.
  if (*NameSize < Needed) {
    *NameSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Name, Found.Name.c_str(), Needed);
  *Vendor = Found.Vendor;
  *NameSize = Needed;
  return EFI_SUCCESS;
}

void Platform::SetVariable(std::u16string_view Name, const EFI_GUID& Vendor, uint32_t Attributes,
                           std::vector<uint8_t> Data) {
  // Replacing in place keeps each name and GUID pair unique, which the lookups rely on. Empty Data
  // stores an empty variable; it does not delete one.
  for (auto& Variable : state_->Variables) {
    if (Variable.Name == Name && Variable.Vendor == Vendor) {
      Variable.Attributes = Attributes;
      Variable.Data = std::move(Data);
      return;
    }
  }
  state_->Variables.push_back(State::Variable{std::u16string(Name), Vendor, Attributes, std::move(Data)});
}

void Platform::FailVariableRead(std::u16string_view Name, const EFI_GUID& Vendor, EFI_STATUS Status,
                                VariableReadStage Stage) {
  auto& Faults = state_->VariableFaults;
  // One fault per name and GUID: a later call replaces the earlier one even when its stage
  // differs.
  std::erase_if(Faults, [&](const State::VariableFault& F) { return F.Name == Name && F.Vendor == Vendor; });
  Faults.push_back(State::VariableFault{std::u16string(Name), Vendor, Status, Stage});
}

void Platform::ClearVariableFaults() { state_->VariableFaults.clear(); }

const std::vector<std::u16string>& Platform::VariableReads() const { return state_->VariableReads; }

bool Platform::DeleteVariable(std::u16string_view Name, const EFI_GUID& Vendor) {
  auto& Variables = state_->Variables;
  auto It = std::find_if(Variables.begin(), Variables.end(),
                         [&](const State::Variable& V) { return V.Name == Name && V.Vendor == Vendor; });
  if (It == Variables.end()) {
    return false;
  }
  // Later variables move down one index. Faults set for this name remain.
  Variables.erase(It);
  return true;
}

}  // namespace host
