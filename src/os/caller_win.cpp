#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "os/caller.hpp"
#include "os/handle.hpp"
#include "os/ntdll_win.hpp"
#include "os/sid_win.hpp"
#include "os/wide_win.hpp"

namespace qh::os {

namespace {

// The rows of the TCP table with each connection's owning process, IPv4 (the listener's family).
// The table's size changes between the two calls when connections come and go: asked again,
// a few times, with the size the failed call reported.
std::vector<TcpTableRow> tcp_table() {
  std::vector<unsigned char> buffer;
  DWORD size = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD rc = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, AF_INET,
                                           TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(size + 16 * sizeof(MIB_TCPROW_OWNER_PID));
      size = static_cast<DWORD>(buffer.size());
      continue;
    }
    if (rc != NO_ERROR) return {};
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    std::vector<TcpTableRow> rows;
    rows.reserve(table->dwNumEntries);
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& r = table->table[i];
      rows.push_back(TcpTableRow{r.dwState, r.dwLocalAddr, r.dwLocalPort, r.dwRemoteAddr, r.dwRemotePort,
                                 r.dwOwningPid});
    }
    return rows;
  }
  return {};
}

// The SID string of the user of `pid`'s primary token. PROCESS_QUERY_LIMITED_INFORMATION is
// all process_user_sid needs, and LocalSystem holds it for every process but the protected ones,
// whose callers are then the unknown account.
std::optional<std::string> caller_sid(std::uint32_t pid) {
  const OwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  const Result<SidBytes> user = process_user_sid(process.get());
  if (!user) return std::nullopt;
  const Result<std::wstring> text = sid_string(const_cast<unsigned char*>(user->data()));
  if (!text) return std::nullopt;
  return wide_to_utf8(*text);
}

// DOMAIN\name of the account with SID string `sid`; the SID string when it cannot be named.
std::string caller_account_name(const std::string& sid) {
  const std::wstring wide_sid(sid.begin(), sid.end());
  PSID binary = nullptr;
  if (!::ConvertStringSidToSidW(wide_sid.c_str(), &binary)) return sid;
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use;
  const BOOL named = ::LookupAccountSidW(nullptr, binary, name, &name_size, domain, &domain_size, &use);
  ::LocalFree(binary);
  if (!named) return sid;
  std::wstring full = domain_size > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
  std::string text = wide_to_utf8(full).value_or(std::string());
  return text.empty() ? sid : text;
}

// Wine answers the owning-process table by reading every process's descriptors (one call took
// 27 s on a busy Linux machine) and knows only its own processes, not the Linux clients of a
// service it runs: there every caller is the unknown account, found without asking.
bool table_names_no_callers() {
  static const bool wine = ntdll_function<void*>("wine_get_version") != nullptr;
  return wine;
}

}  // namespace

CallerAccount find_caller_account(const TcpEnds& ends) {
  CallerAccount account;
  if (table_names_no_callers()) return account;
  const std::vector<TcpTableRow> rows = tcp_table();
  const std::optional<std::uint32_t> pid = client_process_in_tcp_table(rows, ends);
  if (!pid) return account;
  account.pid = pid;
  if (std::optional<std::string> sid = caller_sid(*pid)) account.id = std::move(*sid);
  return account;
}

CallerIdentity describe_caller(const CallerAccount& account) {
  CallerIdentity identity;
  identity.pid = account.pid;
  if (account.id == kUnknownAccount) return identity;
  identity.id = account.id;
  identity.name = caller_account_name(account.id);
  return identity;
}

}  // namespace qh::os
