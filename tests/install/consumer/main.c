/* Generates the client bindings of the protocol named on the command line
 * through the installed core's C interface and checks their shape. */
#include <stdio.h>
#include <string.h>
#include <wlgen/wlgen_capi.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: consumer PROTOCOL\n");
    return 2;
  }
  /* The macro argument as the host hands it: one string literal. */
  char literal[4096];
  int n = snprintf(literal, sizeof literal, "\"%s\"", argv[1]);
  if (n < 0 || (size_t)n >= sizeof literal) return 2;
  wlgen_token token = {WLGEN_TOKEN_LITERAL, 0, 0, 0, literal, (size_t)n};
  wlgen_result result;
  wlgen_generate(WLGEN_MODE_CLIENT, &token, 1, NULL, 0, &result);
  int ok = !result.is_error && result.text != NULL && strstr(result.text, "pub mod sample_thing") != NULL;
  if (!ok) fprintf(stderr, "unexpected result: %s\n", result.text ? result.text : "(null)");
  wlgen_result_free(&result);
  if (ok) printf("generated sample_thing\n");
  return ok ? 0 : 1;
}
