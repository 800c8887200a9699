// libssh for the SFTP listener, opened the first time the camera server
// sets up SFTP (no other command needs it). The functions this package calls
// are defined here under their own names and forward to the library; a
// function not listed fails to link.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#define WITH_SERVER
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <libssh/sftp.h>

#include "base/dynlib.h"

namespace {

vux::base::DynLib& sshLib() {
  static vux::base::DynLib* lib = new vux::base::DynLib("libssh.so.4", "SSH library");
  return *lib;
}

}  // namespace

VUX_DYNLIB_FORWARD(sshLib(), ssh_bind, ssh_bind_new, (void), ())
VUX_DYNLIB_FORWARD(sshLib(), void, ssh_bind_free, (ssh_bind b), (b))
VUX_DYNLIB_FORWARD(sshLib(), int, ssh_bind_options_set, (ssh_bind b, enum ssh_bind_options_e t, const void* v),
                   (b, t, v))
VUX_DYNLIB_FORWARD(sshLib(), int, ssh_bind_accept_fd, (ssh_bind b, ssh_session s, socket_t fd), (b, s, fd))
VUX_DYNLIB_FORWARD(sshLib(), ssh_session, ssh_new, (void), ())
VUX_DYNLIB_FORWARD(sshLib(), void, ssh_free, (ssh_session s), (s))
VUX_DYNLIB_FORWARD(sshLib(), void, ssh_disconnect, (ssh_session s), (s))
VUX_DYNLIB_FORWARD(sshLib(), int, ssh_options_set, (ssh_session s, enum ssh_options_e t, const void* v), (s, t, v))
VUX_DYNLIB_FORWARD(sshLib(), int, ssh_handle_key_exchange, (ssh_session s), (s))
VUX_DYNLIB_FORWARD(sshLib(), const char*, ssh_get_error, (void* s), (s))
VUX_DYNLIB_FORWARD(sshLib(), void, ssh_set_auth_methods, (ssh_session s, int m), (s, m))
VUX_DYNLIB_FORWARD(sshLib(), ssh_message, ssh_message_get, (ssh_session s), (s))
VUX_DYNLIB_FORWARD(sshLib(), int, ssh_message_type, (ssh_message m), (m))
VUX_DYNLIB_FORWARD(sshLib(), int, ssh_message_subtype, (ssh_message m), (m))
VUX_DYNLIB_FORWARD(sshLib(), void, ssh_message_free, (ssh_message m), (m))
VUX_DYNLIB_FORWARD(sshLib(), int, ssh_message_reply_default, (ssh_message m), (m))
VUX_DYNLIB_FORWARD(sshLib(), const char*, ssh_message_auth_user, (ssh_message m), (m))
VUX_DYNLIB_FORWARD(sshLib(), const char*, ssh_message_auth_password, (ssh_message m), (m))
VUX_DYNLIB_FORWARD(sshLib(), int, ssh_message_auth_reply_success, (ssh_message m, int p), (m, p))
VUX_DYNLIB_FORWARD(sshLib(), int, ssh_message_auth_set_methods, (ssh_message m, int x), (m, x))
VUX_DYNLIB_FORWARD(sshLib(), ssh_channel, ssh_message_channel_request_open_reply_accept, (ssh_message m), (m))
VUX_DYNLIB_FORWARD(sshLib(), int, ssh_message_channel_request_reply_success, (ssh_message m), (m))
VUX_DYNLIB_FORWARD(sshLib(), const char*, ssh_message_channel_request_subsystem, (ssh_message m), (m))
VUX_DYNLIB_FORWARD(sshLib(), ssh_channel, ssh_message_channel_request_channel, (ssh_message m), (m))
VUX_DYNLIB_FORWARD(sshLib(), void, ssh_channel_free, (ssh_channel c), (c))
VUX_DYNLIB_FORWARD(sshLib(), int, ssh_channel_close, (ssh_channel c), (c))
VUX_DYNLIB_FORWARD(sshLib(), int, ssh_pki_generate, (enum ssh_keytypes_e t, int p, ssh_key* k), (t, p, k))
VUX_DYNLIB_FORWARD(sshLib(), int, ssh_pki_import_privkey_base64,
                   (const char* b, const char* pass, ssh_auth_callback cb, void* d, ssh_key* k),
                   (b, pass, cb, d, k))
VUX_DYNLIB_FORWARD(sshLib(), void, ssh_key_free, (ssh_key k), (k))
VUX_DYNLIB_FORWARD(sshLib(), const char*, ssh_key_type_to_char, (enum ssh_keytypes_e t), (t))
VUX_DYNLIB_FORWARD(sshLib(), enum ssh_keytypes_e, ssh_key_type, (const ssh_key k), (k))
VUX_DYNLIB_FORWARD(sshLib(), int, ssh_get_publickey_hash,
                   (const ssh_key k, enum ssh_publickey_hash_type t, unsigned char** h, size_t* n), (k, t, h, n))
VUX_DYNLIB_FORWARD(sshLib(), char*, ssh_get_fingerprint_hash,
                   (enum ssh_publickey_hash_type t, unsigned char* h, size_t n), (t, h, n))
VUX_DYNLIB_FORWARD(sshLib(), void, ssh_clean_pubkey_hash, (unsigned char** h), (h))
VUX_DYNLIB_FORWARD(sshLib(), void, ssh_string_free_char, (char* s), (s))
VUX_DYNLIB_FORWARD(sshLib(), size_t, ssh_string_len, (ssh_string s), (s))
VUX_DYNLIB_FORWARD(sshLib(), void*, ssh_string_data, (ssh_string s), (s))
VUX_DYNLIB_FORWARD(sshLib(), sftp_session, sftp_server_new, (ssh_session s, ssh_channel c), (s, c))
VUX_DYNLIB_FORWARD(sshLib(), int, sftp_server_init, (sftp_session s), (s))
VUX_DYNLIB_FORWARD(sshLib(), void, sftp_server_free, (sftp_session s), (s))
VUX_DYNLIB_FORWARD(sshLib(), sftp_client_message, sftp_get_client_message, (sftp_session s), (s))
VUX_DYNLIB_FORWARD(sshLib(), void, sftp_client_message_free, (sftp_client_message m), (m))
VUX_DYNLIB_FORWARD(sshLib(), uint8_t, sftp_client_message_get_type, (sftp_client_message m), (m))
VUX_DYNLIB_FORWARD(sshLib(), const char*, sftp_client_message_get_filename, (sftp_client_message m), (m))
VUX_DYNLIB_FORWARD(sshLib(), const char*, sftp_client_message_get_data, (sftp_client_message m), (m))
VUX_DYNLIB_FORWARD(sshLib(), uint32_t, sftp_client_message_get_flags, (sftp_client_message m), (m))
VUX_DYNLIB_FORWARD(sshLib(), const char*, sftp_client_message_get_submessage, (sftp_client_message m), (m))
VUX_DYNLIB_FORWARD(sshLib(), int, sftp_reply_name, (sftp_client_message m, const char* n, sftp_attributes a),
                   (m, n, a))
VUX_DYNLIB_FORWARD(sshLib(), int, sftp_reply_handle, (sftp_client_message m, ssh_string h), (m, h))
VUX_DYNLIB_FORWARD(sshLib(), ssh_string, sftp_handle_alloc, (sftp_session s, void* i), (s, i))
VUX_DYNLIB_FORWARD(sshLib(), int, sftp_reply_attr, (sftp_client_message m, sftp_attributes a), (m, a))
VUX_DYNLIB_FORWARD(sshLib(), void*, sftp_handle, (sftp_session s, ssh_string h), (s, h))
VUX_DYNLIB_FORWARD(sshLib(), int, sftp_reply_status, (sftp_client_message m, uint32_t st, const char* msg),
                   (m, st, msg))
VUX_DYNLIB_FORWARD(sshLib(), int, sftp_reply_names_add,
                   (sftp_client_message m, const char* f, const char* l, sftp_attributes a), (m, f, l, a))
VUX_DYNLIB_FORWARD(sshLib(), int, sftp_reply_names, (sftp_client_message m), (m))
VUX_DYNLIB_FORWARD(sshLib(), int, sftp_reply_data, (sftp_client_message m, const void* d, int n), (m, d, n))
VUX_DYNLIB_FORWARD(sshLib(), void, sftp_handle_remove, (sftp_session s, void* h), (s, h))
VUX_DYNLIB_FORWARD(sshLib(), void, ssh_string_free, (ssh_string s), (s))
VUX_DYNLIB_FORWARD(sshLib(), void, ssh_set_message_callback,
                   (ssh_session s, int (*cb)(ssh_session, ssh_message, void*), void* d), (s, cb, d))
VUX_DYNLIB_FORWARD(sshLib(), ssh_event, ssh_event_new, (void), ())
VUX_DYNLIB_FORWARD(sshLib(), int, ssh_event_add_session, (ssh_event e, ssh_session s), (e, s))
VUX_DYNLIB_FORWARD(sshLib(), int, ssh_event_remove_session, (ssh_event e, ssh_session s), (e, s))
VUX_DYNLIB_FORWARD(sshLib(), int, ssh_event_dopoll, (ssh_event e, int t), (e, t))
VUX_DYNLIB_FORWARD(sshLib(), void, ssh_event_free, (ssh_event e), (e))
VUX_DYNLIB_FORWARD(sshLib(), int, ssh_channel_poll, (ssh_channel c, int e), (c, e))
VUX_DYNLIB_FORWARD(sshLib(), int, ssh_channel_is_closed, (ssh_channel c), (c))
VUX_DYNLIB_FORWARD(sshLib(), int, ssh_is_connected, (ssh_session s), (s))
VUX_DYNLIB_FORWARD(sshLib(), int, ssh_pki_export_privkey_base64,
                   (const ssh_key k, const char* pass, ssh_auth_callback cb, void* d, char** out), (k, pass, cb, d, out))
