#pragma once
// The traffic filter on the Windows Filtering Platform. Every call into fwpuclnt.dll goes through
// one table of entry points, so that tests can put a recording stand-in in its place (Wine has no
// working WFP).
#include <windows.h>
#include <fwpmu.h>

#include <memory>

#include "base/error.h"
#include "os/traffic_filter.h"
#include "os/uninstall.h"

namespace os::win {

struct WfpApi {
  DWORD(WINAPI* engineOpen)(const wchar_t*, UINT32, SEC_WINNT_AUTH_IDENTITY_W*, const FWPM_SESSION0*, HANDLE*);
  DWORD(WINAPI* engineClose)(HANDLE);
  DWORD(WINAPI* subLayerAdd)(HANDLE, const FWPM_SUBLAYER0*, PSECURITY_DESCRIPTOR);
  DWORD(WINAPI* filterAdd)(HANDLE, const FWPM_FILTER0*, PSECURITY_DESCRIPTOR, UINT64*);
  DWORD(WINAPI* filterDeleteById)(HANDLE, UINT64);
  DWORD(WINAPI* filterCreateEnumHandle)(HANDLE, const FWPM_FILTER_ENUM_TEMPLATE0*, HANDLE*);
  DWORD(WINAPI* filterEnum)(HANDLE, HANDLE, UINT32, FWPM_FILTER0***, UINT32*);
  DWORD(WINAPI* filterDestroyEnumHandle)(HANDLE, HANDLE);
  void(WINAPI* freeMemory)(void**);
  DWORD(WINAPI* transactionBegin)(HANDLE, UINT32);
  DWORD(WINAPI* transactionCommit)(HANDLE);
  DWORD(WINAPI* transactionAbort)(HANDLE);
  // Only the removal of the program needs it; a library without it still serves the block.
  DWORD(WINAPI* subLayerDeleteByKey)(HANDLE, const GUID*) = nullptr;
};

// Our sublayer {B7E1A014-6C0D-4E21-8B5A-7109C4E21844} and the platform's keys we use.
extern const GUID kSubLayerKey;
extern const GUID kLayerOutboundV4;  // FWPM_LAYER_OUTBOUND_TRANSPORT_V4
extern const GUID kLayerOutboundV6;  // FWPM_LAYER_OUTBOUND_TRANSPORT_V6
extern const GUID kConditionRemoteAddress;
extern const GUID kConditionLocalAddress;
extern const GUID kConditionProtocol;
extern const GUID kConditionRemotePort;
inline constexpr const wchar_t* kWfpName = L"Кварнел";
inline constexpr DWORD kAlreadyExists = 0x80320009;  // FWP_E_ALREADY_EXISTS
inline constexpr DWORD kSubLayerNotFound = 0x80320007;  // FWP_E_SUBLAYER_NOT_FOUND
inline constexpr DWORD kFilterNotFound = 0x80320003;  // FWP_E_FILTER_NOT_FOUND

// fwpuclnt.dll from the system directory; an error when it or an entry point is missing.
base::Result<WfpApi> loadWfpApi();

// A filter over API (the table is copied).
std::unique_ptr<TrafficFilter> newWfpFilter(const WfpApi& api);

// Deletes every filter of our sublayer on both outbound layers, then the sublayer, in a session
// of its own (the removal of the program).
base::Result<FilterRemoval> removeWfpObjects(const WfpApi& api);

// The text of a platform result: decimal for Win32 codes, hex for FWP_E_ and other HRESULTs.
std::string wfpCode(DWORD code);

}  // namespace os::win
