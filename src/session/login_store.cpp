#include "session/login_store.h"

#include <charconv>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "session/database_address.h"
#include "session/parse_jid.h"

namespace kestrel::session {

namespace {

std::vector<std::string_view> SplitPipe(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t bar = text.find('|', start);
    parts.push_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) return parts;
    start = bar + 1;
  }
}

Result<uint32_t> ParseRegistrationID(std::string_view text) {
  uint32_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec == std::errc::result_out_of_range) return Fail(Errorf("parsing %q: value out of range", text));
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    return Fail(Errorf("parsing %q: invalid syntax", text));
  }
  return value;
}

struct Chosen {
  std::shared_ptr<store::Device> device;
  uint32_t expected_registration_id = 0;
};

Result<Chosen> ChooseDevice(store::Container& container, const LoginStoreRequest& request) {
  const auto parts = SplitPipe(request.credentials);
  if (parts.size() == 2) {
    auto jid = parseJID(parts[0]);
    if (!jid) return Fail(Errorf("Supplied device ID %v is not valid: %#v", parts[0], jid.error()));
    auto registration_id = ParseRegistrationID(parts[1]);
    if (!registration_id) return Fail(Errorf("Unable to parse registration ID: %#v", registration_id.error()));
    auto device = container.GetDevice(Context::Background(), *jid);
    if (!device) return Fail(Errorf("Unable to read device from database: %#v", device.error()));
    if (*device) {
      const std::string main_device = (*device)->ID ? (*device)->ID->ToNonAD().String() : jid->ToNonAD().String();
      if (request.username != main_device) {
        return Fail(Errorf("Your username '%s' does not match the main device's ID '%s'. Please adjust your username.",
                           request.username, main_device));
      }
      return Chosen{*device, *registration_id};
    }
  }
  auto device = container.NewDevice();
  return Chosen{device, device->RegistrationID};
}

}  // namespace

std::string credentials_text(const types::JID& device, uint32_t registration_id) {
  return Sprintf("%s|%s", device.String(), Sprintf("%x", registration_id));
}

Result<LoginStore> open_login_store(const LoginStoreRequest& request) {
  LoggerPtr db_log = request.database_log ? request.database_log : NewNoopLogger();
  const DatabaseAddress address = database_address(request.address_setting, request.user_dir, request.username);
  // The address may carry a password; neither the log nor the host's error text shows it.
  const std::string shown = address_without_password(address.address);
  db_log->Infof("%s connecting to %s", address.driver, shown);
  auto db = open_database(address);
  if (!db) {
    return Fail(Errorf("Database driver %s is unable to establish connection to %s due to %v.", address.driver, shown,
                       db.error()));
  }
  auto container = store::Container::NewWithDB(*db, address.driver, db_log);
  if (!container) {
    (*db)->Close();
    return Fail(Errorf("Failed to upgrade database: %v", container.error()));
  }
  // Whatever fails from here on, the database opened above does not stay open.
  struct CloseOnFailure {
    std::shared_ptr<store::Container> container;
    ~CloseOnFailure() {
      if (container) container->Close();
    }
  } guard{*container};

  if (auto st = (*container)->Upgrade(Context::Background()); !st) {
    return Fail(Errorf("Failed to upgrade database: %v", st.error()));
  }
  if (request.before_device_choice) request.before_device_choice();

  auto chosen = ChooseDevice(**container, request);
  if (!chosen) return Fail(chosen.error());
  if (chosen->expected_registration_id != chosen->device->RegistrationID) {
    return Fail(Error::New("Incorrect credentials."));
  }
  const auto& id = chosen->device->ID;
  if (id && request.number_in_use && request.number_in_use(id->ToNonAD())) {
    return Fail(Errorf("A connection to this number %s already exists. Please fix your setup.", id->String()));
  }
  guard.container = nullptr;
  return LoginStore{*container, chosen->device};
}

}  // namespace kestrel::session
