/* The runtime benchmark on the Wayland C libraries: the scenario of
 * bench/runtime/src/main.rs, a server with wl_compositor and wl_seat on
 * libwayland-server and a client on libwayland-client, as two threads of
 * one process over a socket pair. Every prototype is declared here by hand;
 * the interface tables are the ones the libraries export.
 *
 * Both libraries keep 4096 bytes of output per connection and drop the
 * connection when that buffer is full and the socket takes nothing, so each
 * side sends in batches that fit the buffer and flushes between them,
 * waiting for the socket when it is full.
 *
 * Output: one `name value` line per figure, as the Rust benchmark prints. */
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* ----- shared ----- */

struct wl_message {
    const char *name;
    const char *signature;
    const struct wl_interface **types;
};

/* The layout has to match the one the Wayland libraries were built with, because the exported
   tables are read through it: bind_global takes the interface name from here. */
struct wl_interface {
    const char *name;
    int version;
    int method_count;
    const struct wl_message *methods;
    int event_count;
    const struct wl_message *events;
};

extern const struct wl_interface wl_registry_interface;
extern const struct wl_interface wl_compositor_interface;
extern const struct wl_interface wl_region_interface;
extern const struct wl_interface wl_seat_interface;
extern const struct wl_interface wl_pointer_interface;
extern const struct wl_interface wl_callback_interface;

/* ----- client library ----- */

struct wl_proxy;
struct wl_display;

struct wl_display *wl_display_connect_to_fd(int fd);
void wl_display_disconnect(struct wl_display *display);
int wl_display_get_fd(struct wl_display *display);
int wl_display_dispatch(struct wl_display *display);
int wl_display_roundtrip(struct wl_display *display);
int wl_display_flush(struct wl_display *display);
struct wl_proxy *wl_proxy_marshal_flags(struct wl_proxy *proxy, uint32_t opcode,
                                        const struct wl_interface *interface, uint32_t version,
                                        uint32_t flags, ...);
uint32_t wl_proxy_get_version(struct wl_proxy *proxy);
int wl_proxy_add_listener(struct wl_proxy *proxy, void (**implementation)(void), void *data);
void wl_proxy_destroy(struct wl_proxy *proxy);

/* ----- server library ----- */

struct wl_client;
struct wl_resource;
struct wl_global;
struct wl_event_loop;
/* The server library also calls its display type wl_display. A tag of its own lets both sets of
   prototypes stand in one file; the linker matches function names only, so the calls still
   resolve. */
struct wl_display_server;

struct wl_display_server *wl_display_create(void);
void wl_display_destroy(struct wl_display_server *display);
struct wl_event_loop *wl_display_get_event_loop(struct wl_display_server *display);
void wl_display_flush_clients(struct wl_display_server *display);
int wl_event_loop_dispatch(struct wl_event_loop *loop, int timeout);
struct wl_global *wl_global_create(struct wl_display_server *display,
                                   const struct wl_interface *interface, int version, void *data,
                                   void (*bind)(struct wl_client *client, void *data,
                                                uint32_t version, uint32_t id));
struct wl_client *wl_client_create(struct wl_display_server *display, int fd);
void wl_client_flush(struct wl_client *client);
struct wl_resource *wl_resource_create(struct wl_client *client,
                                       const struct wl_interface *interface, int version,
                                       uint32_t id);
void wl_resource_set_implementation(struct wl_resource *resource, const void *implementation,
                                    void *data, void (*destroy)(struct wl_resource *resource));
void wl_resource_post_event(struct wl_resource *resource, uint32_t opcode, ...);
void wl_resource_destroy(struct wl_resource *resource);
void *wl_resource_get_user_data(struct wl_resource *resource);
int wl_resource_get_version(struct wl_resource *resource);

/* Opcodes. */
#define DISPLAY_GET_REGISTRY 1
/* An opcode is the zero-based position of a request or event in its interface, counted separately
   for each direction. The implementation and listener tables below follow the same order, so
   REGION_ADD, 1, reaches the second slot of region_impl. */
#define REGISTRY_BIND 0
#define COMPOSITOR_CREATE_REGION 1
#define REGION_ADD 1
#define SEAT_GET_POINTER 0
#define POINTER_MOTION 2

/* Messages that fit the 4096-byte buffers: 170 requests of 24 bytes,
 * 204 events of 20 bytes. */
#define REQUEST_BATCH 170
/* Both batches come to 4080 bytes. A region add is an 8-byte header and four 4-byte arguments, 170
   * 24; a motion is a header and three arguments, 204 * 20. One message more would make 4104 or
   4100 and pass the limit, so a change of message needs new counts. */
#define EVENT_BATCH 204

#define POINTER_SET_CURSOR 0

static void die(const char *what) {
    fprintf(stderr, "c-bench: %s: %s\n", what, strerror(errno));
    exit(1);
}

/* Blocks until the socket takes output or 10 seconds pass. The caller is not told which, so flush
   finds out by trying again. */
static void wait_writable(int fd) {
    struct pollfd pfd = {fd, POLLOUT, 0};
    poll(&pfd, 1, 10000);
}

/* Seconds on the monotonic clock, which setting the wall clock does not move. Only differences
   between two calls mean anything. */
static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

/* ----- server ----- */

struct wl_list {
    struct wl_list *prev, *next;
};

/* The library links this struct into its own list through the link field and calls notify, so the
   field order is fixed and the listener must live as long as the client it watches. */
struct wl_listener {
    struct wl_list link;
    void (*notify)(struct wl_listener *listener, void *data);
};

void wl_client_add_destroy_listener(struct wl_client *client, struct wl_listener *listener);

/* Lives in main's frame and travels as user data from the globals to each resource created under
   them. Once the server thread runs, only that thread touches area and quit until main has joined
   it, so neither field needs a lock. */
struct server {
    struct wl_display_server *display;
    struct wl_client *client;
    int client_fd;
    struct wl_listener client_gone;
    int64_t area;
    int quit;
};

/* Declared early because pointer_set_cursor, which stands above the definition, calls it. */
static void send_motions(struct server *s, struct wl_resource *pointer, uint64_t count);

static void region_destroy(struct wl_client *c, struct wl_resource *r) {
    (void)c;
    wl_resource_destroy(r);
}

static void region_add(struct wl_client *c, struct wl_resource *r, int32_t x, int32_t y, int32_t w,
                       int32_t h) {
    (void)c;
    struct server *s = wl_resource_get_user_data(r);
    /* The sum and the product are formed in 64 bits, so large arguments do not overflow int32_t.
       The flood sends (i, 1, 2, 3), so its request i adds i + 1 + 6. */
    s->area += (int64_t)x + y + (int64_t)w * h;
}

static void region_subtract(struct wl_client *c, struct wl_resource *r, int32_t x, int32_t y,
                            int32_t w, int32_t h) {
    (void)c, (void)r, (void)x, (void)y, (void)w, (void)h;
}

/* The library picks the handler by request opcode, so the members must keep the protocol's order:
   destroy 0, add 1, subtract 2. The other implementation tables work the same way. */
static const struct {
    void (*destroy)(struct wl_client *, struct wl_resource *);
    void (*add)(struct wl_client *, struct wl_resource *, int32_t, int32_t, int32_t, int32_t);
    void (*subtract)(struct wl_client *, struct wl_resource *, int32_t, int32_t, int32_t, int32_t);
} region_impl = {region_destroy, region_add, region_subtract};

static void compositor_create_surface(struct wl_client *c, struct wl_resource *r, uint32_t id) {
    (void)c, (void)r, (void)id;
    fprintf(stderr, "c-bench: unexpected create_surface\n");
    exit(1);
}

static void compositor_create_region(struct wl_client *c, struct wl_resource *r, uint32_t id) {
    struct wl_resource *region =
        wl_resource_create(c, &wl_region_interface, wl_resource_get_version(r), id);
    if (!region) die("wl_resource_create");
    /* The region takes over the compositor resource's user data, which is how region_add reaches
       the server struct. There is no destroy callback because that data is shared and not owned by
       the region. */
    wl_resource_set_implementation(region, &region_impl, wl_resource_get_user_data(r), NULL);
}

static const struct {
    void (*create_surface)(struct wl_client *, struct wl_resource *, uint32_t);
    void (*create_region)(struct wl_client *, struct wl_resource *, uint32_t);
} compositor_impl = {compositor_create_surface, compositor_create_region};

static void bind_compositor(struct wl_client *c, void *data, uint32_t version, uint32_t id) {
    struct wl_resource *r = wl_resource_create(c, &wl_compositor_interface, version, id);
    if (!r) die("wl_resource_create");
    wl_resource_set_implementation(r, &compositor_impl, data, NULL);
}

/* set_cursor with serial N asks for N motion events. */
static void pointer_set_cursor(struct wl_client *c, struct wl_resource *r, uint32_t serial,
                               struct wl_resource *surface, int32_t x, int32_t y) {
    (void)c, (void)surface, (void)x, (void)y;
    /* The whole stream goes out from inside this handler, so the server's event loop reads no
       further request until the last motion has been posted. */
    send_motions(wl_resource_get_user_data(r), r, serial);
}

static void pointer_release(struct wl_client *c, struct wl_resource *r) {
    (void)c;
    wl_resource_destroy(r);
}

static const struct {
    void (*set_cursor)(struct wl_client *, struct wl_resource *, uint32_t, struct wl_resource *,
                       int32_t, int32_t);
    void (*release)(struct wl_client *, struct wl_resource *);
} pointer_impl = {pointer_set_cursor, pointer_release};

static void seat_get_pointer(struct wl_client *c, struct wl_resource *r, uint32_t id) {
    struct wl_resource *pointer =
        wl_resource_create(c, &wl_pointer_interface, wl_resource_get_version(r), id);
    if (!pointer) die("wl_resource_create");
    wl_resource_set_implementation(pointer, &pointer_impl, wl_resource_get_user_data(r), NULL);
}

/* Fills the keyboard and touch slots. The client asks for a pointer only, so a call here means the
   scenario and the tables no longer agree, and the run ends. */
static void seat_unused(struct wl_client *c, struct wl_resource *r, uint32_t id) {
    (void)c, (void)r, (void)id;
    fprintf(stderr, "c-bench: unexpected seat request\n");
    exit(1);
}

static void seat_release(struct wl_client *c, struct wl_resource *r) {
    (void)c;
    wl_resource_destroy(r);
}

static const struct {
    void (*get_pointer)(struct wl_client *, struct wl_resource *, uint32_t);
    void (*get_keyboard)(struct wl_client *, struct wl_resource *, uint32_t);
    void (*get_touch)(struct wl_client *, struct wl_resource *, uint32_t);
    void (*release)(struct wl_client *, struct wl_resource *);
} seat_impl = {seat_get_pointer, seat_unused, seat_unused, seat_release};

static void bind_seat(struct wl_client *c, void *data, uint32_t version, uint32_t id) {
    struct wl_resource *r = wl_resource_create(c, &wl_seat_interface, version, id);
    if (!r) die("wl_resource_create");
    wl_resource_set_implementation(r, &seat_impl, data, NULL);
}

/* Posts count motions in batches of at most EVENT_BATCH. A count of 500 goes out as 204, 204 and
   92. The time argument is the event's index, and x runs through 0 to 1023 whole units and starts
   again: event 1025 carries 1 * 256, which is 1.0, while y stays at 128, which is 0.5. */
static void send_motions(struct server *s, struct wl_resource *pointer, uint64_t count) {
    uint64_t sent = 0;
    while (sent < count) {
        /* Waiting before the batch is posted, not after, lets the library write to the socket if
           its buffer has to be emptied on the way. */
        wait_writable(s->client_fd);
        uint64_t batch = count - sent < EVENT_BATCH ? count - sent : EVENT_BATCH;
        for (uint64_t i = sent; i < sent + batch; i++) {
            /* wl_fixed_t: 24.8 fixed point. */
            wl_resource_post_event(pointer, POINTER_MOTION, (uint32_t)i,
                                   (int32_t)((i & 1023) * 256), (int32_t)128);
        }
        sent += batch;
        /* Hands the batch to the socket so that the next one does not pile up on 4080 bytes
           already buffered. */
        wl_client_flush(s->client);
    }
}

static void on_client_gone(struct wl_listener *listener, void *data) {
    (void)data;
    /* The callback receives only the listener's address. As the listener is embedded in the server
       struct, subtracting the member's offset gives the struct back. */
    struct server *s = (struct server *)((char *)listener - offsetof(struct server, client_gone));
    /* Runs within wl_event_loop_dispatch on the server thread, so the loop in run_server sees the
       flag as soon as that dispatch returns. */
    s->quit = 1;
}

/* Serves the client until it disconnects. */
static void *run_server(void *arg) {
    struct server *s = arg;
    struct wl_event_loop *loop = wl_display_get_event_loop(s->display);
    while (!s->quit) {
        /* Replies have to leave before the dispatch below, which sleeps without a timeout. A reply
           still buffered then would leave the client waiting for the server and the server waiting
           for the client. */
        wl_display_flush_clients(s->display);
        wl_event_loop_dispatch(loop, -1);
    }
    return NULL;
}

/* ----- client ----- */

struct client {
    /* The listeners get this struct as their data and run on the main thread, inside a dispatch or
       roundtrip, so the counters need no lock. */
    struct wl_display *display;
    struct wl_proxy *compositor, *seat, *region, *pointer;
    uint32_t compositor_name, seat_name;
    uint64_t motions;
    int32_t last_x;
};

static void registry_global(void *data, struct wl_proxy *registry, uint32_t name,
                            const char *interface, uint32_t version) {
    (void)registry, (void)version;
    struct client *c = data;
    /* Keeps the numeric name under which the server announced the global; bind_global sends it
       back. The fields start at 0, which main takes to mean that the global was not announced. */
    if (strcmp(interface, "wl_compositor") == 0) c->compositor_name = name;
    if (strcmp(interface, "wl_seat") == 0) c->seat_name = name;
}

static void registry_global_remove(void *data, struct wl_proxy *registry, uint32_t name) {
    (void)data, (void)registry, (void)name;
}

/* Slots are indexed by event opcode. The casts only fit the functions into one array type; each
   must still have the exact parameters of its event, with data and the proxy in front. */
static void (*registry_listener[])(void) = {
    (void (*)(void))registry_global,
    (void (*)(void))registry_global_remove,
};

static void pointer_motion(void *data, struct wl_proxy *pointer, uint32_t time, int32_t x,
                           int32_t y) {
    (void)pointer, (void)time, (void)y;
    struct client *c = data;
    /* This count is what ends the loop in events, so it must go up once for each motion and is not
       reset between runs. */
    c->motions++;
    c->last_x = x;
}

static void ignore(void) {}

/* Motion is event opcode 2, so its handler has to stay in the third slot. */
static void (*pointer_listener[])(void) = {
    ignore, ignore, (void (*)(void))pointer_motion, ignore, ignore, ignore,
    ignore, ignore, ignore, ignore, ignore,
};

static void seat_capabilities(void *data, struct wl_proxy *seat, uint32_t caps) {
    (void)data, (void)seat, (void)caps;
}

static void seat_name(void *data, struct wl_proxy *seat, const char *name) {
    (void)data, (void)seat, (void)name;
}

/* The server in this program posts neither seat event, but both slots are filled so that one
   arriving would find a handler. */
static void (*seat_listener[])(void) = {
    (void (*)(void))seat_capabilities,
    (void (*)(void))seat_name,
};

static struct wl_proxy *bind_global(struct wl_proxy *registry, uint32_t name,
                                    const struct wl_interface *interface, uint32_t version) {
    /* The new object of a bind has no fixed interface, so the protocol sends the interface's name
       and version ahead of its id. The arguments are therefore four: the global's name, the
       interface name, the version, and a NULL where the library puts the new id. */
    return wl_proxy_marshal_flags(registry, REGISTRY_BIND, interface, version, 0, name,
                                  interface->name, version, NULL);
}

/* Sends what is buffered, waiting for the socket while it is full. */
static void flush(struct client *c) {
    /* A negative result with EAGAIN means that the socket is full and data is still buffered, so
       the loop waits and tries again. Any other error ends the run. */
    while (wl_display_flush(c->display) < 0) {
        if (errno != EAGAIN) die("wl_display_flush");
        wait_writable(wl_display_get_fd(c->display));
    }
}

static void roundtrip(struct client *c) {
    if (wl_display_roundtrip(c->display) < 0) die("wl_display_roundtrip");
}

/* Times n one-way requests up to the point where the server has handled them all, not merely until
   they are sent. */
static double flood(struct client *c, uint64_t n) {
    double start = now();
    uint32_t version = wl_proxy_get_version(c->region);
    for (uint64_t i = 0; i < n; i++) {
        wl_proxy_marshal_flags(c->region, REGION_ADD, NULL, version, 0, (int32_t)i, 1, 2, 3);
        /* True for i = 169, 339 and so on, after each full batch. A shorter last batch is left to
           the roundtrip below. */
        if (i % REQUEST_BATCH == REQUEST_BATCH - 1) flush(c);
    }
    /* The server handles requests in order, so its answer to this one shows that every add before
       it has been dispatched. */
    roundtrip(c);
    return now() - start;
}

/* Each pass waits for its answer before the next starts, so the result is latency and gains
   nothing from batching. */
static double roundtrips(struct client *c, uint64_t n) {
    double start = now();
    for (uint64_t i = 0; i < n; i++) roundtrip(c);
    return now() - start;
}

static double events(struct client *c, uint64_t n) {
    double start = now();
    /* The target is relative because motions keeps its value from the warm-up: after 100001
       events, a run of 1000000 waits for 1100001. */
    uint64_t target = c->motions + n;
    /* The serial argument carries the number of events wanted, which pointer_set_cursor passes on
       as the count. The NULL is the surface, and the hotspot is 0, 0. */
    wl_proxy_marshal_flags(c->pointer, POINTER_SET_CURSOR, NULL, wl_proxy_get_version(c->pointer),
                           0, (uint32_t)n, NULL, 0, 0);
    flush(c);
    while (c->motions < target) {
        /* One dispatch may deliver many motions, so the condition is checked per group of events
           and not per event. */
        if (wl_display_dispatch(c->display) < 0) die("wl_display_dispatch");
    }
    return now() - start;
}

/* Accepts a positive decimal number only. A missing value, trailing text as in 10k, an empty
   string and 0 all exit with status 2; a count of 0 would otherwise end up as a divisor in the
   figures. */
static uint64_t count_arg(const char *flag, const char *value) {
    char *end;
    unsigned long long n = value ? strtoull(value, &end, 10) : 0;
    /* The null test must come first, since end is set only when strtoull has run. */
    if (!value || *end || n == 0) {
        fprintf(stderr, "c-bench: bad value for %s\n", flag);
        exit(2);
    }
    return n;
}

int main(int argc, char **argv) {
    uint64_t n_flood = 1000000, n_roundtrips = 20000, n_events = 1000000;
    for (int i = 1; i < argc; i += 2) {
        /* A flag that comes last has no value; NULL lets count_arg report it by name. */
        const char *value = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(argv[i], "--flood") == 0) n_flood = count_arg(argv[i], value);
        else if (strcmp(argv[i], "--roundtrips") == 0) n_roundtrips = count_arg(argv[i], value);
        else if (strcmp(argv[i], "--events") == 0) n_events = count_arg(argv[i], value);
        else {
            fprintf(stderr, "usage: c-bench [--flood N] [--roundtrips N] [--events N]\n");
            return 2;
        }
    }

    int pair[2];
    /* The two ends are already connected, so no socket path or listening display is needed. The
       client gets pair[0] and the server pair[1]. */
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) die("socketpair");

    struct server s = {0};
    s.display = wl_display_create();
    if (!s.display) die("wl_display_create");
    /* The versions offered here, 4 and 5, are the ones the client binds further down; the child
       objects take the version of their parent. */
    if (!wl_global_create(s.display, &wl_compositor_interface, 4, &s, bind_compositor) ||
        !wl_global_create(s.display, &wl_seat_interface, 5, &s, bind_seat))
        die("wl_global_create");
    s.client_fd = pair[1];
    s.client = wl_client_create(s.display, pair[1]);
    if (!s.client) die("wl_client_create");
    s.client_gone.notify = on_client_gone;
    /* Everything on the server side is set up before the thread starts, so the server library is
       used by one thread at a time. */
    wl_client_add_destroy_listener(s.client, &s.client_gone);
    pthread_t server_thread;
    if (pthread_create(&server_thread, NULL, run_server, &s) != 0) die("pthread_create");

    struct client c = {0};
    c.display = wl_display_connect_to_fd(pair[0]);
    if (!c.display) die("wl_display_connect_to_fd");
    /* A client display is itself the proxy of the protocol's first object, which is why it can be
       cast and used to send a request. */
    struct wl_proxy *registry = wl_proxy_marshal_flags(
        (struct wl_proxy *)c.display, DISPLAY_GET_REGISTRY, &wl_registry_interface, 1, 0, NULL);
    wl_proxy_add_listener(registry, registry_listener, &c);
    /* The listener has to be in place before this call, which delivers the announcements of the
       globals. */
    roundtrip(&c);
    if (!c.compositor_name || !c.seat_name) {
        fprintf(stderr, "c-bench: globals missing\n");
        return 1;
    }
    c.compositor = bind_global(registry, c.compositor_name, &wl_compositor_interface, 4);
    c.seat = bind_global(registry, c.seat_name, &wl_seat_interface, 5);
    wl_proxy_add_listener(c.seat, seat_listener, &c);
    c.region = wl_proxy_marshal_flags(c.compositor, COMPOSITOR_CREATE_REGION, &wl_region_interface,
                                      4, 0, NULL);
    c.pointer = wl_proxy_marshal_flags(c.seat, SEAT_GET_POINTER, &wl_pointer_interface, 5, 0, NULL);
    wl_proxy_add_listener(c.pointer, pointer_listener, &c);
    /* Makes sure the server has created the region and the pointer before any clock starts. */
    roundtrip(&c);

    /* Each measurement has an untimed run of a tenth of its size before it, whose result is
       dropped. The + 1 keeps that run from being empty when the count is below 10. */
    flood(&c, n_flood / 10 + 1);
    double flood_s = flood(&c, n_flood);
    roundtrips(&c, n_roundtrips / 10 + 1);
    double roundtrip_s = roundtrips(&c, n_roundtrips);
    events(&c, n_events / 10 + 1);
    double events_s = events(&c, n_events);

    /* The server thread ends when it sees the client go. */
    wl_display_disconnect(c.display);
    /* After the join, nothing else uses the display, so it can be destroyed, and the area summed
       by the server thread can be read here. */
    pthread_join(server_thread, NULL);
    wl_display_destroy(s.display);

    printf("flood_s %.6f\n", flood_s);
    printf("flood_msgs_per_s %.0f\n", n_flood / flood_s);
    /* Seconds for the whole run become microseconds per trip: 0.5 s for 20000 trips prints 25.000. */
    printf("roundtrip_us %.3f\n", roundtrip_s * 1e6 / n_roundtrips);
    printf("events_s %.6f\n", events_s);
    printf("events_msgs_per_s %.0f\n", n_events / events_s);
    /* Masking with 0 makes both terms 0, so the exit status is 0 whatever the handlers have added
       up. */
    return (int)(s.area & 0) + (c.last_x & 0);
}
