#pragma once
// The stored account and tunnel profile ("session.json"), the install id, the refusal text and
// the account view the window shows.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace client {

// The nine obfuscation values of one entrance (junk count and sizes, handshake padding, replaced
// message types), as the gate lists them and the engine's configuration text takes them.
struct Obfuscation {
  int64_t Jc = 0, Jmin = 0, Jmax = 0, S1 = 0, S2 = 0, H1 = 0, H2 = 0, H3 = 0, H4 = 0;
  bool operator==(const Obfuscation&) const = default;
};

// One way into a server, as the profile stores it.
struct Entrance {
  std::string Endpoint;  // "address:port"
  std::string PublicKey;
  Obfuscation Obf{};

  bool usable() const { return !Endpoint.empty() && !PublicKey.empty(); }
  bool operator==(const Entrance&) const = default;
};

// One server as the gate document lists it.
struct entry {
  std::string IP;
  int64_t Port = 0;
  std::vector<int64_t> Ports;
  int64_t API = 0;
  std::string PublicKey;
  Obfuscation Obf{};

  bool operator==(const entry&) const = default;
};

// One event of the account's ledger.
struct LedgerEvent {
  std::string ID;
  std::string Title;
  int64_t Days = 0;
  int64_t Bytes = 0;
  double At = 0;

  bool operator==(const LedgerEvent&) const = default;
};

struct Profile {
  std::string InstallID;
  std::string UserID;
  std::string PrivateKey;
  std::string Address;
  std::string PublicKey;
  std::string Endpoint;
  std::vector<Entrance> Entrances;
  std::string API;
  Obfuscation Obf{};
  std::vector<std::string> Names;
  std::vector<std::string> Ranges;
  double Until = 0;
  int64_t Bytes = 0;
  bool Share = false;
  std::string Referral;
  std::string Group;
  std::string Message;
  int64_t Slow = 0;
  bool Pay = false;
  std::string CardLast4;
  std::string CardBrand;
  bool CanOrg = false;
  std::vector<LedgerEvent> Events;
  int64_t OwnerDays = 0;
  int64_t OwnerBytes = 0;
  bool CanRedeem = false;
  bool ShowSubscribe = false;
  // The computer's own DNS servers before the tunnel; filled by the service, never stored.
  std::vector<std::string> HostDNS;

  bool operator==(const Profile&) const = default;
};

// The account view for the window; made fresh, never stored.
struct View {
  std::string State;  // "ready", "expired", "down", "update"
  std::string Title;
  std::string Detail;
  std::string Share;
  std::string Offer;
  std::string Code;
  bool CanRedeem = false;
  bool Pay = false;
  std::string CardLast4;
  std::string CardBrand;
  double Until = 0;

  bool operator==(const View&) const = default;
};

// The provider refused the account (403 or 429) with its own explanation.
struct refusedError {
  int code = 0;
  std::string text;
  base::Error error() const;  // "refused %d"
};

// "session.json": read, decode, and put the built-in API base in place of the stored one.
base::Result<Profile> Load(const std::string& dir);
// Replaces "session.json" whole (0600).
base::Error saveProfile(const std::string& dir, const Profile& p);

// The exact bytes saveProfile writes, and the decoder Load uses (also for profile documents that
// come over the link). decodeProfile does not touch API.
base::Result<std::string> encodeProfile(const Profile& p);
base::Result<Profile> decodeProfile(std::string_view json);

// "install.id": the saved id trimmed, or empty; installID makes one when none is saved.
std::string savedInstallID(const std::string& dir);
base::Result<std::string> installID(const std::string& dir);

bool keepName(std::string_view name);
// The form keepName judges and session opening stores: trimmed, lower case, one trailing dot off.
std::string normalName(std::string_view name);

View viewOf(const Profile& p);
View down();

std::string Refusal();
void setRefusal(const std::string& text);

std::string shareText(const Profile& p);
std::string offerText(int64_t days, int64_t bytes);
std::string byteText(int64_t bytes);
std::string dayText(double seconds);
// A time from a reply or a stored file, in Unix seconds, kept inside what the date text can
// print (0001-01-01 to 9999-12-31), so that no later conversion to an integer overflows.
double clampTime(double seconds);

// The time the account layer reads. Tests replace the fields; empty fields mean the real ones.
struct AccountClock {
  std::function<double()> now;  // Unix seconds
  // The calendar date (year, month 1-12, day 1-31) of a Unix second in the local time zone.
  std::function<bool(int64_t, int& year, int& month, int& day)> localDate;
};
AccountClock& accountClock();
double nowSeconds();
int64_t nowWhole();

}  // namespace client
