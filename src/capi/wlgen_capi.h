/* The C interface of the wlgen core, used by the Rust macro host.
 *
 * The host flattens the macro's input into an array of tokens, calls
 * wlgen_generate once per macro call and releases the result with
 * wlgen_result_free. Nothing but plain C data crosses this interface, and
 * no exception leaves it: every failure comes back as a message in the
 * result.
 */
#ifndef WLGEN_CAPI_H
#define WLGEN_CAPI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Token kinds. A delimited group is a GROUP_OPEN token, the group's
 * contents and a GROUP_CLOSE token with the same delimiter. */
enum {
  WLGEN_TOKEN_IDENT = 0,
  WLGEN_TOKEN_PUNCT = 1,
  WLGEN_TOKEN_LITERAL = 2,
  WLGEN_TOKEN_GROUP_OPEN = 3,
  WLGEN_TOKEN_GROUP_CLOSE = 4
};

/* Group delimiters; NONE is the invisible delimiter of a group that a
 * macro_rules! fragment is wrapped in. */
enum {
  WLGEN_DELIMITER_PARENTHESIS = 0,
  WLGEN_DELIMITER_BRACE = 1,
  WLGEN_DELIMITER_BRACKET = 2,
  WLGEN_DELIMITER_NONE = 3
};

/* Spacing of a punctuation character: JOINT when the next token is a
 * punctuation character that follows without whitespace (`::`, `->`). */
enum { WLGEN_SPACING_ALONE = 0, WLGEN_SPACING_JOINT = 1 };

/* What a call generates. */
enum { WLGEN_MODE_INTERFACES = 0, WLGEN_MODE_CLIENT = 1, WLGEN_MODE_SERVER = 2 };

typedef struct wlgen_token {
  uint32_t kind;      /* WLGEN_TOKEN_* */
  uint32_t delimiter; /* WLGEN_DELIMITER_*, for GROUP_OPEN and GROUP_CLOSE */
  uint32_t spacing;   /* WLGEN_SPACING_*, for PUNCT */
  uint32_t punct;     /* the ASCII character, for PUNCT */
  /* IDENT: the identifier as written (`r#type` for a raw one);
   * LITERAL: the literal's source text, quotes, escapes and suffix included.
   * Not NUL-terminated; may be NULL when text_len is 0. */
  const char* text;
  size_t text_len;
} wlgen_token;

typedef struct wlgen_result {
  /* 0: `text` is the generated Rust source. 1: the call stopped and `text`
   * is the exact message to report as a compile error. */
  int is_error;
  /* malloc'd and NUL-terminated (text_len excludes the NUL). NULL only when
   * even the message could not be allocated. */
  char* text;
  size_t text_len;
  /* On success, the absolute path of the protocol file that was read, for
   * the host's change tracking; NULL on error. Same ownership as `text`. */
  char* path;
  size_t path_len;
  /* On error, where in the protocol file the call stopped, when it stopped
   * there: "FILE:LINE:COLUMN" (1-based, the column in characters), followed
   * by ": " and the element in words when the message does not name it
   * ("<arg> in request wl_surface.attach"). NULL otherwise. Same ownership
   * as `text`. */
  char* location;
  size_t location_len;
} wlgen_result;

/* Runs one macro call.
 *   mode:          WLGEN_MODE_*
 *   tokens/count:  the macro's input tokens
 *   manifest_dir:  the raw bytes of CARGO_MANIFEST_DIR, or NULL when unset
 * Fills *out (which must not be NULL) and returns out->is_error. */
int wlgen_generate(uint32_t mode, const wlgen_token* tokens, size_t count, const char* manifest_dir,
                   size_t manifest_dir_len, wlgen_result* out);

/* Frees the buffers of a result filled by wlgen_generate and clears it. */
void wlgen_result_free(wlgen_result* result);

#ifdef __cplusplus
}
#endif

#endif /* WLGEN_CAPI_H */
