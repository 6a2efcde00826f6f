/* A pointer for headless KWin, through its fake-input protocol (KWin must be told
 * KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 to offer it to us): reads commands from standard input, one a
 * line, and answers "ok" once the compositor has them. The commands are those of virtual_pointer.c:
 *   size W H     accepted and ignored: positions are in the compositor's own (logical) coordinates
 *   move X Y     pointer to position (X, Y)
 *   press        left button down          release   left button up */
#include "fake-input-client-protocol.h"

#include <linux/input-event-codes.h>
#include <stdio.h>
#include <string.h>
#include <wayland-client.h>

static struct org_kde_kwin_fake_input *fake_input;

static void global(void *data, struct wl_registry *registry, uint32_t name, const char *interface,
                   uint32_t version) {
  (void)data;
  if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 3)
    fake_input = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 3);
}

static void global_remove(void *data, struct wl_registry *registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}

static const struct wl_registry_listener registry_listener = {global, global_remove};

int main(void) {
  struct wl_display *display = wl_display_connect(NULL);
  if (display == NULL) {
    fprintf(stderr, "fake_input: no Wayland display\n");
    return 1;
  }
  struct wl_registry *registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  wl_display_roundtrip(display);
  if (fake_input == NULL) {
    fprintf(stderr, "fake_input: the compositor offers no org_kde_kwin_fake_input of version 3\n");
    return 1;
  }
  org_kde_kwin_fake_input_authenticate(fake_input, "ocrdesk tests", "drives the pointer in tests");
  wl_display_roundtrip(display);
  setvbuf(stdout, NULL, _IOLBF, 0);
  printf("ready\n");

  char line[128];
  while (fgets(line, sizeof line, stdin) != NULL) {
    unsigned x = 0, y = 0;
    if (sscanf(line, "size %u %u", &x, &y) == 2) {
      /* nothing to do */
    } else if (sscanf(line, "move %u %u", &x, &y) == 2) {
      org_kde_kwin_fake_input_pointer_motion_absolute(fake_input, wl_fixed_from_int((int)x), wl_fixed_from_int((int)y));
    } else if (strncmp(line, "press", 5) == 0 || strncmp(line, "release", 7) == 0) {
      org_kde_kwin_fake_input_button(fake_input, BTN_LEFT,
                                     line[0] == 'p' ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    } else {
      fprintf(stderr, "fake_input: unknown command %s", line);
      return 2;
    }
    if (wl_display_roundtrip(display) < 0) return 1;
    printf("ok\n");
  }
  org_kde_kwin_fake_input_destroy(fake_input);
  wl_display_roundtrip(display);
  wl_display_disconnect(display);
  return 0;
}
