#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "common/utf.hpp"
#include "os/caller.hpp"
#include "os/handle.hpp"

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

std::string ascii(const wchar_t* text) {
  std::string out;
  for (const wchar_t* c = text; *c != L'\0'; ++c) out.push_back(static_cast<char>(*c));
  return out;
}

// The SID string of the user of `pid`'s primary token. PROCESS_QUERY_LIMITED_INFORMATION is
// enough for OpenProcessToken with TOKEN_QUERY, and LocalSystem holds it for every process but
// the protected ones, whose callers are then the unknown account.
std::optional<std::string> process_user_sid(std::uint32_t pid) {
  const OwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw_token)) return std::nullopt;
  const OwnedHandle token(raw_token);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> user(size);
  if (!::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return std::nullopt;
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid, &text)) {
    return std::nullopt;
  }
  std::string sid = ascii(text);  // a SID string is ASCII
  ::LocalFree(text);
  return sid;
}

std::string utf8(const std::wstring& wide) {
  const std::u16string_view utf16(reinterpret_cast<const char16_t*>(wide.data()), wide.size());
  return utf16_to_utf8(utf16).value_or(std::string());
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
  std::string text = utf8(full);
  return text.empty() ? sid : text;
}

// Wine answers the owning-process table by reading every process's descriptors (one call took
// 27 s on a busy Linux machine) and knows only its own processes, not the Linux clients of a
// service it runs: there every caller is the unknown account, found without asking.
bool table_names_no_callers() {
  static const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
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
  if (std::optional<std::string> sid = process_user_sid(*pid)) account.id = std::move(*sid);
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
