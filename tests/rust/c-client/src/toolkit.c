/* A stand-in for a C toolkit: it opens the display, finds wl_compositor
 * through a registry of its own (on the default queue, with its own
 * listener) and creates a wl_surface, all with libwayland-client directly.
 * Only what is called is declared, by hand. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

struct wl_display;
struct wl_proxy;
struct wl_interface;

extern const struct wl_interface wl_registry_interface;
extern const struct wl_interface wl_compositor_interface;
extern const struct wl_interface wl_surface_interface;

struct wl_display *wl_display_connect(const char *name);
void wl_display_disconnect(struct wl_display *display);
int wl_display_roundtrip(struct wl_display *display);
struct wl_proxy *wl_proxy_marshal_flags(struct wl_proxy *proxy, uint32_t opcode,
                                        const struct wl_interface *interface, uint32_t version,
                                        uint32_t flags, ...);
int wl_proxy_add_listener(struct wl_proxy *proxy, void (**implementation)(void), void *data);
void wl_proxy_destroy(struct wl_proxy *proxy);

struct toolkit {
    struct wl_display *display;
    struct wl_proxy *registry;
    struct wl_proxy *compositor;
    struct wl_proxy *surface;
    uint32_t compositor_name;
    uint32_t compositor_version;
    uint32_t globals_seen;
};

static void on_global(void *data, struct wl_proxy *registry, uint32_t name, const char *interface,
                      uint32_t version) {
    struct toolkit *t = data;
    (void)registry;
    t->globals_seen++;
    if (strcmp(interface, "wl_compositor") == 0) {
        t->compositor_name = name;
        t->compositor_version = version;
    }
}

static void on_global_remove(void *data, struct wl_proxy *registry, uint32_t name) {
    (void)data;
    (void)registry;
    (void)name;
}

static struct {
    void (*global)(void *, struct wl_proxy *, uint32_t, const char *, uint32_t);
    void (*global_remove)(void *, struct wl_proxy *, uint32_t);
} registry_listener = {on_global, on_global_remove};

/* Connects to `socket` and makes the surface; 0 on success. */
int toolkit_open(struct toolkit *t, const char *socket) {
    memset(t, 0, sizeof *t);
    t->display = wl_display_connect(socket);
    if (!t->display)
        return -1;
    t->registry = wl_proxy_marshal_flags((struct wl_proxy *)t->display, 1, &wl_registry_interface, 1, 0, NULL);
    wl_proxy_add_listener(t->registry, (void (**)(void))&registry_listener, t);
    if (wl_display_roundtrip(t->display) < 0 || t->compositor_name == 0)
        return -1;
    uint32_t version = t->compositor_version < 4 ? t->compositor_version : 4;
    t->compositor = wl_proxy_marshal_flags(t->registry, 0, &wl_compositor_interface, version, 0,
                                           t->compositor_name, "wl_compositor", version, NULL);
    t->surface = wl_proxy_marshal_flags(t->compositor, 0, &wl_surface_interface, version, 0, NULL);
    return wl_display_roundtrip(t->display) < 0 ? -1 : 0;
}

/* A round trip of the toolkit's own, on the default queue. */
int toolkit_roundtrip(struct toolkit *t) {
    return wl_display_roundtrip(t->display);
}

/* Destroys what the toolkit still owns (not the surface, handed over) and
 * disconnects. */
void toolkit_close(struct toolkit *t) {
    wl_proxy_destroy(t->compositor);
    wl_proxy_destroy(t->registry);
    wl_display_disconnect(t->display);
}
