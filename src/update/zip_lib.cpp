// libzip is opened when a runtime archive is first read, not linked: only the
// update path needs it, and it brings its compression and crypto libraries.
// The functions this package calls are defined here under their own names and
// forward to the library; a function not listed fails to link: add it here.
// Without libzip, opening an archive fails with
// "ZIP reader unavailable: <loader's reason>".
#include <zip.h>

#include "base/dynlib.h"

namespace {

vux::base::DynLib& zipLib() {
  static vux::base::DynLib* lib = new vux::base::DynLib("libzip.so.4", "ZIP reader");
  return *lib;
}

}  // namespace

VUX_DYNLIB_FORWARD(zipLib(), zip_t*, zip_open, (const char* path, int flags, int* err),
                   (path, flags, err))
VUX_DYNLIB_FORWARD(zipLib(), void, zip_discard, (zip_t * z), (z))
VUX_DYNLIB_FORWARD(zipLib(), zip_int64_t, zip_get_num_entries, (zip_t * z, zip_flags_t flags),
                   (z, flags))
VUX_DYNLIB_FORWARD(zipLib(), const char*, zip_get_name,
                   (zip_t * z, zip_uint64_t i, zip_flags_t flags), (z, i, flags))
VUX_DYNLIB_FORWARD(zipLib(), int, zip_file_get_external_attributes,
                   (zip_t * z, zip_uint64_t i, zip_flags_t flags, zip_uint8_t* opsys,
                    zip_uint32_t* attr),
                   (z, i, flags, opsys, attr))
VUX_DYNLIB_FORWARD(zipLib(), void, zip_stat_init, (zip_stat_t * st), (st))
VUX_DYNLIB_FORWARD(zipLib(), int, zip_stat_index,
                   (zip_t * z, zip_uint64_t i, zip_flags_t flags, zip_stat_t* st),
                   (z, i, flags, st))
VUX_DYNLIB_FORWARD(zipLib(), zip_file_t*, zip_fopen_index,
                   (zip_t * z, zip_uint64_t i, zip_flags_t flags), (z, i, flags))
VUX_DYNLIB_FORWARD(zipLib(), zip_int64_t, zip_fread, (zip_file_t * f, void* buf, zip_uint64_t n),
                   (f, buf, n))
VUX_DYNLIB_FORWARD(zipLib(), int, zip_fclose, (zip_file_t * f), (f))
VUX_DYNLIB_FORWARD(zipLib(), const char*, zip_strerror, (zip_t * z), (z))
VUX_DYNLIB_FORWARD(zipLib(), const char*, zip_file_strerror, (zip_file_t * f), (f))
VUX_DYNLIB_FORWARD(zipLib(), void, zip_error_init_with_code, (zip_error_t * e, int code),
                   (e, code))
VUX_DYNLIB_FORWARD(zipLib(), const char*, zip_error_strerror, (zip_error_t * e), (e))
VUX_DYNLIB_FORWARD(zipLib(), void, zip_error_fini, (zip_error_t * e), (e))
