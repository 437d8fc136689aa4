/* The GSSAPI functions libssh's archive refers to, each refusing.
 *
 * The release tool links libssh from its static archive, whose GSSAPI
 * authentication code needs the Kerberos libraries, which Debian ships
 * shared only: six libraries the loader would map and relocate at every
 * start, for an authentication method the SSH client never offers (it
 * authenticates by key or password only). These definitions take their
 * place. libssh reaches them only from GSSAPI authentication, and a call
 * reports the mechanism unavailable; releasing nothing succeeds.
 *
 * Each function is defined with its first parameter, the minor status, and
 * ignores the rest: the x86-64 and AArch64 calling conventions leave the
 * caller's further arguments untouched by a callee that does not read
 * them. */
#include <stddef.h>
#include <stdint.h>

/* The major status codes these return (RFC 2744). */
#define ZANTOR_GSS_S_COMPLETE 0u
#define ZANTOR_GSS_S_UNAVAILABLE (16u << 16)

/* The name types libssh passes to gss_import_name. */
void* GSS_C_NT_HOSTBASED_SERVICE = NULL;
void* GSS_C_NT_USER_NAME = NULL;

#define ZANTOR_GSS_STUB(name, status)    \
  uint32_t name(uint32_t* minor_status); \
  uint32_t name(uint32_t* minor_status) { \
    if (minor_status) *minor_status = 0;  \
    return status;                        \
  }

ZANTOR_GSS_STUB(gss_accept_sec_context, ZANTOR_GSS_S_UNAVAILABLE)
ZANTOR_GSS_STUB(gss_acquire_cred, ZANTOR_GSS_S_UNAVAILABLE)
ZANTOR_GSS_STUB(gss_add_oid_set_member, ZANTOR_GSS_S_UNAVAILABLE)
ZANTOR_GSS_STUB(gss_create_empty_oid_set, ZANTOR_GSS_S_UNAVAILABLE)
ZANTOR_GSS_STUB(gss_display_name, ZANTOR_GSS_S_UNAVAILABLE)
ZANTOR_GSS_STUB(gss_display_status, ZANTOR_GSS_S_UNAVAILABLE)
ZANTOR_GSS_STUB(gss_get_mic, ZANTOR_GSS_S_UNAVAILABLE)
ZANTOR_GSS_STUB(gss_import_name, ZANTOR_GSS_S_UNAVAILABLE)
ZANTOR_GSS_STUB(gss_indicate_mechs, ZANTOR_GSS_S_UNAVAILABLE)
ZANTOR_GSS_STUB(gss_init_sec_context, ZANTOR_GSS_S_UNAVAILABLE)
ZANTOR_GSS_STUB(gss_inquire_cred, ZANTOR_GSS_S_UNAVAILABLE)
ZANTOR_GSS_STUB(gss_inquire_cred_by_mech, ZANTOR_GSS_S_UNAVAILABLE)
ZANTOR_GSS_STUB(gss_test_oid_set_member, ZANTOR_GSS_S_UNAVAILABLE)
ZANTOR_GSS_STUB(gss_verify_mic, ZANTOR_GSS_S_UNAVAILABLE)
ZANTOR_GSS_STUB(gss_release_buffer, ZANTOR_GSS_S_COMPLETE)
ZANTOR_GSS_STUB(gss_release_cred, ZANTOR_GSS_S_COMPLETE)
ZANTOR_GSS_STUB(gss_release_name, ZANTOR_GSS_S_COMPLETE)
ZANTOR_GSS_STUB(gss_release_oid_set, ZANTOR_GSS_S_COMPLETE)
