// libssh for the SFTP listener, opened the first time the camera server
// sets up SFTP (no other command needs it). The functions this package calls
// are defined here under their own names and forward to the library; a
// function not listed fails to link.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#define WITH_SERVER
#include <libssh/libssh.h>
#include <libssh/server.h>

#include "base/dynlib.h"

namespace {

// Gives the rest of the package libssh's functions without a link against the library. The
// accessor below owns one DynLib handle, and each forwarding line passes it to the macro with a
// return type, a function name, a parameter list and the matching argument list. A caller uses an
// ordinary libssh name, lands in the definition made here, and the call goes on through the shared
// handle. The handle is created on first use, so no set-up call has to come before the first
// libssh call.
vux::base::DynLib& sshLib() {
  // The initialization of a function-local static runs once, on the first call, and C++ makes
  // other threads arriving meanwhile wait for it. If the constructor throws, the static stays
  // uninitialized and the next call tries again. The object is allocated with new and never
  // deleted, so no destructor runs at program exit and code that still calls the library while
  // other statics are torn down keeps a live handle.
  static vux::base::DynLib* lib = new vux::base::DynLib("libssh.so.4", "SSH library");
  // Callers get a reference to the shared object and don't own it; it stays valid for the rest of
  // the process.
  return *lib;
}

}  // namespace

// In each of these lines the return type and parameter list have to agree with the declaration in
// the libssh headers included above, because callers compile against those headers. The last list
// repeats the parameter names in call order. Keep that order with care where neighbours share a
// type: ssh_channel_read_timeout takes is_stderr and timeout_ms, both int, so swapping them would
// still compile and pass a timeout as the stream choice. A function without parameters is written
// with (void) and an empty ().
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
VUX_DYNLIB_FORWARD(sshLib(), int, ssh_channel_read_timeout,
                   (ssh_channel c, void* d, uint32_t n, int is_stderr, int timeout_ms), (c, d, n, is_stderr, timeout_ms))
VUX_DYNLIB_FORWARD(sshLib(), int, ssh_channel_write, (ssh_channel c, const void* d, uint32_t n), (c, d, n))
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
