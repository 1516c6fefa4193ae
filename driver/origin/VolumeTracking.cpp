// Implementation notes
// - A volume is judged once when its EFI_FIRMWARE_VOLUME2_PROTOCOL arrives. The first run of
//   the notification (the signal at start-up) also judges every volume that already carries
//   the protocol: the registration hands out only volumes installed after it was made, and
//   volumes that exist at start-up must not be left unjudged. A platform that hands those out
//   too has them judged twice, which only records a trusted handle twice (harmless).
// - The region rule walks every node of the volume's path: a listed region without the trusted
//   bit on any node (the volume itself or one it was extracted from) makes the volume untrusted,
//   wherever it lies. A trusted region makes it trusted only when nothing else it was extracted
//   from says otherwise: a parent handle named by its block protocol must itself be trusted.
// - Recorded entries keep the FV2 interface the volume had when judged; membership needs the
//   handle to carry that interface still, so a freed handle value reused for another volume is
//   not trusted by its value alone.
// - ReadyToBoot closes tracking. While its event cannot be made (tried again at each volume
//   arrival before End-of-DXE), a volume arriving after End-of-DXE is not trusted: code from
//   outside the platform may run from then on, and ReadyToBoot may pass unseen. An event made
//   only after End-of-DXE cannot tell whether ReadyToBoot has passed, so it is not tried then.
//   End-of-DXE is what deferral saw, or what an End-of-DXE event of tracking's own saw: made
//   at start-up only when ReadyToBoot's failed, so that a failed End-of-DXE event of deferral's
//   cannot hide it. When neither can be watched, only the volumes judged during start-up are
//   trusted.
// - Device path walks end at the first node of Type 0x7F. A node whose Length is below 4 makes
//   the path match nothing (the region rule is skipped, FindVolumeByName passes the handle
//   over); a node too short for the field a rule reads does not match that rule.
// - The parent and HOB rules recurse. At most VOLUME_JUDGEMENT_DEPTH volumes are under
//   judgement at once; a volume that leads back to one of them, or a chain deeper than that,
//   is not trusted, so every judgement ends.
// - FvLength is taken only from a real volume header: signature "_FVH" at offset 40,
//   HeaderLength at least the fixed header, FvLength at least HeaderLength and the volume
//   inside the 64-bit address space. Otherwise the volume HOB rules do not apply.
// - HOB walks end at the end-of-list HOB or at a HobLength below 8, and a volume HOB shorter
//   than its last field read is passed over.
#include "origin/VolumeTracking.h"

#include "PiFirmwareVolume.h"
#include "Protocol/FirmwareVolume2.h"
#include "Protocol/FirmwareVolumeBlock2.h"
#include "Protocol/LoadedImage.h"
#include "core/Deferral.h"
#include "core/Globals.h"
#include "core/StartupServices.h"
#include "lib/Cursor.h"
#include "lib/DevicePathUtil.h"
#include "lib/Memory.h"
#include "lib/Pool.h"
#include "origin/OriginTestAccess.h"
#include "origin/RegionList.h"
#include "origin/VolumeHandles.h"

TRUSTED_FV_ENTRY* TrustedFvHandles = nullptr;
UINTN TrustedFvCount = 0;
UINTN TrustedFvCapacity = 0;

static EFI_EVENT ReadyToBootEvent = nullptr;
// Tracking's own End-of-DXE watch, made only while ReadyToBoot cannot be watched.
static EFI_EVENT EndOfDxeWatch = nullptr;
static bool EndOfDxeSeen = false;
static bool StartingUp = false;
static EFI_EVENT FvNotifyEvent = nullptr;
static VOID* FvNotifyRegistration = nullptr;
static bool ExistingVolumesJudged = false;

static EFI_HANDLE UnderJudgement[VOLUME_JUDGEMENT_DEPTH];
static UINTN JudgementDepth = 0;

// Node layouts read here (offsets from the node header).
static constexpr UINT16 FV_NODE_NAME_OFFSET = 4;
static constexpr UINT16 MEMMAP_NODE_START_OFFSET = 8;
static constexpr UINT16 MEMMAP_NODE_MIN_LENGTH = MEMMAP_NODE_START_OFFSET + sizeof(UINT64);

// The name GUID of a firmware volume node long enough to hold one.
static bool ReadFvNodeName(const EFI_DEVICE_PATH_PROTOCOL* Node, EFI_GUID* Name) {
  BYTE_CURSOR Field = {};
  return DevicePathNodeIs(Node, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP) &&
         CursorAt(Node, DevicePathNodeLength(Node), FV_NODE_NAME_OFFSET, sizeof(EFI_GUID), &Field) &&
         CursorReadBytes(&Field, Name, sizeof(EFI_GUID));
}

static const FIRMWARE_REGION_RECORD* RegionOfNode(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  EFI_GUID Name;
  if (ReadFvNodeName(Node, &Name)) {
    return FindRegionByName(&Name);
  }
  if (DevicePathNodeIs(Node, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP) &&
      DevicePathNodeLength(Node) >= MEMMAP_NODE_MIN_LENGTH) {
    return FindRegionByAddress(LoadU64Le(reinterpret_cast<const UINT8*>(Node) + MEMMAP_NODE_START_OFFSET));
  }
  return nullptr;
}

enum class REGION_VERDICT { Trusted, Untrusted, NoRegion };

// An untrusted region on any node decides; otherwise a trusted region on some node.
static REGION_VERDICT JudgeByRegion(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  if (!DevicePathNodesSoundToAnyEnd(Path)) {
    return REGION_VERDICT::NoRegion;
  }
  REGION_VERDICT Verdict = REGION_VERDICT::NoRegion;
  for (const EFI_DEVICE_PATH_PROTOCOL* Node = Path; !DevicePathIsAnyEnd(Node); Node = DevicePathNextNode(Node)) {
    const FIRMWARE_REGION_RECORD* Region = RegionOfNode(Node);
    if (Region == nullptr) {
      continue;
    }
    if ((RegionAttributes(Region) & REGION_ATTR_TRUSTED) == 0) {
      return REGION_VERDICT::Untrusted;
    }
    Verdict = REGION_VERDICT::Trusted;
  }
  return Verdict;
}

// The FvLength of the volume header at Address, when a plausible header lies there.
static bool ReadVolumeLength(EFI_PHYSICAL_ADDRESS Address, UINT64* FvLength) {
  if (Address == 0) {
    return false;
  }
  const UINT8* Header = reinterpret_cast<const UINT8*>(static_cast<UINTN>(Address));
  const UINT32 Signature = LoadU32Le(Header + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature));
  const UINT64 Length = LoadU64Le(Header + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength));
  const UINT16 HeaderLength = LoadU16Le(Header + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
  UINT64 End = 0;
  if (Signature != EFI_FVH_SIGNATURE || HeaderLength < sizeof(EFI_FIRMWARE_VOLUME_HEADER) || Length < HeaderLength ||
      !CheckedAdd(Address, Length, &End)) {
    return false;
  }
  *FvLength = Length;
  return true;
}

// HOB fields read by the volume HOB rules (offsets from the HOB header).
static constexpr UINT16 FV_HOB_BASE_OFFSET = 8;
static constexpr UINT16 FV_HOB_LENGTH_OFFSET = 16;
static constexpr UINT16 FV2_HOB_NAME_OFFSET = 24;
static constexpr UINT16 FV3_HOB_EXTRACTED_OFFSET = 28;
static constexpr UINT16 FV3_HOB_NAME_OFFSET = 32;

// The volume named by the first volume HOB of HobType for [Address, Address + Length) whose
// named volume is installed, judged; FALSE when there is none.
static bool FindVolumeHob(UINT16 Type, EFI_PHYSICAL_ADDRESS Address, UINT64 Length, BOOLEAN* Trusted) {
  const UINT16 NameOffset = Type == EFI_HOB_TYPE_FV3 ? FV3_HOB_NAME_OFFSET : FV2_HOB_NAME_OFFSET;
  const UINT16 MinLength = NameOffset + sizeof(EFI_GUID);
  for (const EFI_HOB_GENERIC_HEADER* Hob = static_cast<const EFI_HOB_GENERIC_HEADER*>(GetHobList());
       Hob != nullptr && !HobEndsWalk(Hob); Hob = HobNext(Hob)) {
    if (HobType(Hob) != Type || HobLength(Hob) < MinLength) {
      continue;
    }
    const UINT8* Bytes = reinterpret_cast<const UINT8*>(Hob);
    if (LoadU64Le(Bytes + FV_HOB_BASE_OFFSET) != Address || LoadU64Le(Bytes + FV_HOB_LENGTH_OFFSET) != Length) {
      continue;
    }
    if (Type == EFI_HOB_TYPE_FV3 && Bytes[FV3_HOB_EXTRACTED_OFFSET] == 0) {
      continue;
    }
    EFI_GUID Name;
    MemoryCopy(&Name, Bytes + NameOffset, sizeof(Name));
    EFI_HANDLE Named = FindVolumeByName(&Name);
    if (Named != nullptr) {
      *Trusted = IsTrustedVolume(Named);
      return true;
    }
  }
  return false;
}

// Rules 2 to 8 for a volume that is not recorded and not already under judgement.
static BOOLEAN JudgeVolume(EFI_HANDLE VolumeHandle) {
  VOID* Interface = nullptr;
  if (EFI_ERROR(gBootServices->HandleProtocol(VolumeHandle, const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID),
                                              &Interface)) ||
      Interface == nullptr) {
    return FALSE;
  }
  const EFI_DEVICE_PATH_PROTOCOL* Path = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Interface);
  const REGION_VERDICT Region = DevicePathIsAnyEnd(Path) ? REGION_VERDICT::NoRegion : JudgeByRegion(Path);
  if (Region == REGION_VERDICT::Untrusted) {
    return FALSE;
  }

  Interface = nullptr;
  if (EFI_ERROR(gBootServices->HandleProtocol(
          VolumeHandle, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID), &Interface)) ||
      Interface == nullptr) {
    // Without a block protocol no parent is named: a trusted region stands on its own.
    return Region == REGION_VERDICT::Trusted ? TRUE : FALSE;
  }
  const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Block = static_cast<const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*>(Interface);
  if (Block->ParentHandle != nullptr) {
    // Extracted from that parent: trusted only when the parent is, whatever its own region.
    return IsTrustedVolume(Block->ParentHandle);
  }
  if (Region == REGION_VERDICT::Trusted) {
    return TRUE;
  }

  EFI_PHYSICAL_ADDRESS Address = 0;
  UINT64 FvLength = 0;
  if (EFI_ERROR(Block->GetPhysicalAddress(Block, &Address)) || !ReadVolumeLength(Address, &FvLength)) {
    return FALSE;
  }
  BOOLEAN Trusted = FALSE;
  if (FindVolumeHob(EFI_HOB_TYPE_FV3, Address, FvLength, &Trusted) ||
      FindVolumeHob(EFI_HOB_TYPE_FV2, Address, FvLength, &Trusted)) {
    return Trusted;
  }
  return FALSE;
}

// The EFI_FIRMWARE_VOLUME2_PROTOCOL interface Handle carries now, or null.
static VOID* VolumeInterfaceOf(EFI_HANDLE Handle) {
  VOID* Interface = nullptr;
  if (EFI_ERROR(gBootServices->HandleProtocol(Handle, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID),
                                              &Interface))) {
    return nullptr;
  }
  return Interface;
}

bool IsTrustedFvHandle(EFI_HANDLE Handle, const VOID* Volume) {
  if (Handle == nullptr || Volume == nullptr) {
    return false;
  }
  for (UINTN Index = 0; Index < TrustedFvCount; Index++) {
    if (TrustedFvHandles[Index].Handle == Handle && TrustedFvHandles[Index].Volume == Volume) {
      return true;
    }
  }
  return false;
}

BOOLEAN IsTrustedVolume(EFI_HANDLE VolumeHandle) {
  if (IsTrustedFvHandle(VolumeHandle, VolumeInterfaceOf(VolumeHandle))) {
    return TRUE;
  }
  for (UINTN Index = 0; Index < JudgementDepth; Index++) {
    if (UnderJudgement[Index] == VolumeHandle) {
      return FALSE;  // a cycle back to a volume whose judgement is still open
    }
  }
  if (JudgementDepth == VOLUME_JUDGEMENT_DEPTH) {
    return FALSE;
  }
  UnderJudgement[JudgementDepth++] = VolumeHandle;
  const BOOLEAN Trusted = JudgeVolume(VolumeHandle);
  JudgementDepth--;
  return Trusted;
}

typedef struct {
  const EFI_GUID* Name;
  EFI_HANDLE Answer;
} NAME_SEARCH;

// Stops at the volume whose device path ends with FvVol(Name).
static bool VolumeHasName(EFI_HANDLE Volume, VOID* Context) {
  NAME_SEARCH* Search = static_cast<NAME_SEARCH*>(Context);
  VOID* Interface = nullptr;
  if (EFI_ERROR(
          gBootServices->HandleProtocol(Volume, const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID), &Interface)) ||
      Interface == nullptr) {
    return false;
  }
  const EFI_DEVICE_PATH_PROTOCOL* Last = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Interface);
  if (DevicePathIsAnyEnd(Last) || !DevicePathNodesSoundToAnyEnd(Last)) {
    return false;
  }
  while (!DevicePathIsAnyEnd(DevicePathNextNode(Last))) {
    Last = DevicePathNextNode(Last);
  }
  EFI_GUID LastName;
  if (!ReadFvNodeName(Last, &LastName) || !GuidEqual(&LastName, Search->Name)) {
    return false;
  }
  Search->Answer = Volume;
  return true;
}

EFI_HANDLE FindVolumeByName(const EFI_GUID* Name) {
  NAME_SEARCH Search = {Name, nullptr};
  (VOID) ForEachFirmwareVolume(VolumeHasName, &Search);
  return Search.Answer;
}

EFI_STATUS GrowTrustedFvHandles() {
  if (TrustedFvCount == TrustedFvCapacity) {
    VOID* Grown =
        PoolResize(TrustedFvCount * sizeof(TRUSTED_FV_ENTRY),
                   (TrustedFvCapacity + TRUSTED_FV_HANDLES_STEP) * sizeof(TRUSTED_FV_ENTRY), TrustedFvHandles);
    if (Grown == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    TrustedFvHandles = static_cast<TRUSTED_FV_ENTRY*>(Grown);
    TrustedFvCapacity += TRUSTED_FV_HANDLES_STEP;
  }
  return EFI_SUCCESS;
}

// The volume is recorded with the FV2 interface it was judged with.
static VOID JudgeAndRecord(EFI_HANDLE VolumeHandle) {
  VOID* Volume = VolumeInterfaceOf(VolumeHandle);
  if (Volume != nullptr && IsTrustedVolume(VolumeHandle) && GrowTrustedFvHandles() == EFI_SUCCESS) {
    TrustedFvHandles[TrustedFvCount].Handle = VolumeHandle;
    TrustedFvHandles[TrustedFvCount].Volume = Volume;
    TrustedFvCount++;
  }
}

// Never stops the walk: every existing volume is judged.
static bool JudgeExistingVolume(EFI_HANDLE Volume, VOID* Context) {
  (VOID) Context;
  JudgeAndRecord(Volume);
  return false;
}

static EFI_STATUS CreateReadyToBootEvent() {
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = gBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr,
                                                   &EFI_EVENT_GROUP_READY_TO_BOOT, &Event);
  if (EFI_ERROR(Status) || Event == nullptr) {
    return EFI_ERROR(Status) ? Status : EFI_OUT_OF_RESOURCES;
  }
  ReadyToBootEvent = Event;
  return EFI_SUCCESS;
}

static VOID EFIAPI OnTrackingEndOfDxe(EFI_EVENT Event, VOID* Context) {
  (VOID) Event;
  (VOID) Context;
  EndOfDxeSeen = true;
}

// Whether End-of-DXE may have passed: seen, or not watched at all after start-up.
static bool MayBePastEndOfDxe() { return EndOfDxeReached || EndOfDxeSeen || (EndOfDxeWatch == nullptr && !StartingUp); }

// Whether a volume arriving now may be trusted: always while ReadyToBoot is watched, and
// before End-of-DXE; the event that failed at start-up is made again here while that can help.
static bool ArrivalsMayBeTrusted() {
  if (ReadyToBootEvent != nullptr) {
    return true;
  }
  if (MayBePastEndOfDxe()) {
    return false;
  }
  if (CreateReadyToBootEvent() == EFI_SUCCESS && EndOfDxeWatch != nullptr) {
    (VOID) gBootServices->CloseEvent(EndOfDxeWatch);
    EndOfDxeWatch = nullptr;
  }
  return true;
}

VOID EFIAPI OnVolumeInstalled(EFI_EVENT Event, VOID* Context) {
  (VOID) Event;
  (VOID) Context;
  const bool MayBeTrusted = ArrivalsMayBeTrusted();
  if (!ExistingVolumesJudged) {
    ExistingVolumesJudged = true;
    if (MayBeTrusted) {
      (VOID) ForEachFirmwareVolume(JudgeExistingVolume, nullptr);
    }
  }
  for (;;) {
    EFI_HANDLE VolumeHandle = nullptr;
    UINTN BufferSize = sizeof(EFI_HANDLE);
    if (EFI_ERROR(
            gBootServices->LocateHandle(ByRegisterNotify, nullptr, FvNotifyRegistration, &BufferSize, &VolumeHandle))) {
      return;
    }
    // Handed out once: a volume not judged now is never trusted.
    if (MayBeTrusted) {
      JudgeAndRecord(VolumeHandle);
    }
  }
}

VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID* Context) {
  (VOID) Context;
  // FvNotifyEvent keeps its (now closed) value so that tracking is never started again.
  if (FvNotifyEvent != nullptr) {
    (VOID) gBootServices->CloseEvent(FvNotifyEvent);
  }
  (VOID) gBootServices->CloseEvent(Event);
}

EFI_STATUS StartVolumeTracking() {
  if (FvNotifyEvent != nullptr) {
    return EFI_SUCCESS;
  }
  // A failure is made good at a later volume arrival while it still can be (ArrivalsMayBeTrusted);
  // until then End-of-DXE is watched here too.
  if (CreateReadyToBootEvent() != EFI_SUCCESS &&
      EFI_ERROR(gBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnTrackingEndOfDxe, nullptr,
                                             &EFI_END_OF_DXE_EVENT_GROUP_GUID, &EndOfDxeWatch))) {
    EndOfDxeWatch = nullptr;
  }
  StartingUp = true;
  FvNotifyEvent =
      CreateProtocolNotifyEvent(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, OnVolumeInstalled, &FvNotifyRegistration);
  StartingUp = false;
  return EFI_SUCCESS;
}
