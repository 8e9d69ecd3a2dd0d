#include "protocol/core/types/events/connection.h"

#include "base/format.h"

namespace kestrel::events {
namespace {

std::string_view ConnectFailureText(int code) {
  switch (code) {
    case 401:
      return "logged out from another device";
    case 402:
      return "account temporarily banned";
    case 403:
      return "primary device was logged out";
    case 405:
      return "client is out of date";
    case 406:
      return "logged out for unknown reason";
    case 409:
      return "client user agent was rejected";
    case 413:
      return "messenger crypto auth token has expired";
    case 414:
      return "messenger crypto auth token is invalid";
    default:
      return {};
  }
}

std::string_view TempBanText(int code) {
  switch (code) {
    case 101:
      return "you sent too many messages to people who don't have you in their address books";
    case 102:
      return "too many people blocked you";
    case 103:
      return "you created too many groups with people who don't have you in their address books";
    case 104:
      return "you sent the same message to too many people";
    case 106:
      return "you sent too many messages to a broadcast list";
    default:
      return {};
  }
}

}  // namespace

std::string ConnectFailureReason::String() const {
  auto text = ConnectFailureText(Code);
  return Sprintf("%d: %s", Code, text.empty() ? std::string_view("unknown error") : text);
}

bool ConnectFailureReason::IsLoggedOut() const { return Code == 401 || Code == 403 || Code == 406; }

void FormatTo(std::string& out, const ConnectFailureReason& r, const FormatSpec& spec) {
  if (spec.verb == 'd') {
    fmtdetail::FormatInt(out, r.Code, spec);
  } else {
    fmtdetail::FormatString(out, r.String(), spec);
  }
}

std::string TempBanReason::String() const {
  auto text = TempBanText(Code);
  if (text.empty()) return "you may have violated the terms of service (unknown error)";
  return Sprintf("%d: %s", Code, text);
}

void FormatTo(std::string& out, const TempBanReason& r, const FormatSpec& spec) {
  if (spec.verb == 'd') {
    fmtdetail::FormatInt(out, r.Code, spec);
  } else {
    fmtdetail::FormatString(out, r.String(), spec);
  }
}

std::string TemporaryBan::String() const {
  if (Expire == Duration::zero()) return Sprintf("You've been temporarily banned: %v", Code);
  return Sprintf("You've been temporarily banned: %v. The ban expires in %v", Code, Expire);
}

std::string StreamReplaced::PermanentDisconnectDescription() const {
  return "another client connected to this account and took over the connection";
}

std::string LoggedOut::PermanentDisconnectDescription() const {
  return OnConnect ? "connect failed: " + Reason.String() : "logged out: " + Reason.String();
}

std::string ConnectFailure::PermanentDisconnectDescription() const { return "connect failed: " + Reason.String(); }

std::string TemporaryBan::PermanentDisconnectDescription() const { return String(); }

std::string ClientOutdated::PermanentDisconnectDescription() const {
  return "the server rejected this client as out of date";
}

std::string CATRefreshError::PermanentDisconnectDescription() const {
  return Error ? "failed to refresh the crypto auth token: " + Error->Message()
               : std::string("failed to refresh the crypto auth token");
}

}  // namespace kestrel::events
