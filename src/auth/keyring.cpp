#include "auth/keyring.h"

#include <libsecret/secret.h>

#include "base/errors.h"

namespace vux::auth::keyring {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "vux-cli.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

[[noreturn]] void fail(GError* err) {
  std::string msg = err != nullptr && err->message != nullptr ? err->message : "unknown keyring error";
  if (err != nullptr) g_error_free(err);
  throw Error(msg);
}

}  // namespace

void Set(const std::string& service, const std::string& account, const std::string& secret) {
  GError* err = nullptr;
  std::string label = service + " " + account;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           secret.c_str(), nullptr, &err, "service",
                                           service.c_str(), "account", account.c_str(), nullptr);
  if (!ok || err != nullptr) fail(err);
}

std::optional<std::string> Get(const std::string& service, const std::string& account) {
  GError* err = nullptr;
  gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", service.c_str(),
                                          "account", account.c_str(), nullptr);
  if (err != nullptr) {
    if (pw != nullptr) secret_password_free(pw);
    fail(err);
  }
  if (pw == nullptr) return std::nullopt;
  std::string out(pw);
  secret_password_free(pw);
  return out;
}

void Delete(const std::string& service, const std::string& account) {
  GError* err = nullptr;
  secret_password_clear_sync(schema(), nullptr, &err, "service", service.c_str(), "account",
                             account.c_str(), nullptr);
  if (err != nullptr) fail(err);
}

}  // namespace vux::auth::keyring
