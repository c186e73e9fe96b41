// The C interface between a CLAP host and a CLAP plug-in, as far as this
// host uses it: version, entry, factory, host and plug-in records, events,
// process call and the extensions it offers or asks for. Written from the
// published ABI (layouts, ids and constants); every record is plain C with
// natural alignment, x86-64 System V.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Declares the binary contract through which host and plug-in call each other: plain records and
// tables of function pointers. The host gets a factory from the entry, creates a plug-in with its
// own host record, and then drives it through the plug-in's table. Both sides find optional
// features by asking get_extension for a string id and casting the result to the matching table.
// Field order, widths and constant values are fixed by the ABI, so changing any of them breaks
// binaries built elsewhere; the assertions at the end catch some such slips.
typedef uint32_t clap_id;
constexpr clap_id CLAP_INVALID_ID = 0xFFFFFFFFu;

// Three 32-bit fields make 12 bytes, so a pointer that follows this record begins at offset 16,
// after 4 bytes of padding.
typedef struct clap_version {
  uint32_t major;
  uint32_t minor;
  uint32_t revision;
} clap_version_t;

// The size is 12 bytes of version, 4 of padding and nine 8-byte pointers, 88 in all. The strings
// belong to the plug-in; the host must copy what it wants to keep after the library is unloaded.
typedef struct clap_plugin_descriptor {
  clap_version_t clap_version;
  const char* id;
  const char* name;
  const char* vendor;
  const char* url;
  const char* manual_url;
  const char* support_url;
  const char* version;
  const char* description;
  const char* const* features;  // null-terminated
} clap_plugin_descriptor_t;

// The plug-in keeps this pointer and passes it back in each call, so the record must stay at its
// address until the plug-in is destroyed. `host_data` is the host's own and leads a callback back
// to its instance.
typedef struct clap_host {
  clap_version_t clap_version;
  void* host_data;
  const char* name;
  const char* vendor;
  const char* url;
  const char* version;
  const void* (*get_extension)(const struct clap_host* host, const char* extension_id);
  void (*request_restart)(const struct clap_host* host);
  void (*request_process)(const struct clap_host* host);
  void (*request_callback)(const struct clap_host* host);
} clap_host_t;

// Events.
constexpr uint16_t CLAP_CORE_EVENT_SPACE_ID = 0;
// These numbers have their meaning only in the core event space, so `space_id` has to be checked
// before `type`.
enum : uint16_t {
  CLAP_EVENT_NOTE_ON = 0,
  CLAP_EVENT_NOTE_OFF = 1,
  CLAP_EVENT_NOTE_CHOKE = 2,
  CLAP_EVENT_NOTE_END = 3,
  CLAP_EVENT_NOTE_EXPRESSION = 4,
  CLAP_EVENT_PARAM_VALUE = 5,
  CLAP_EVENT_PARAM_MOD = 6,
  CLAP_EVENT_PARAM_GESTURE_BEGIN = 7,
  CLAP_EVENT_PARAM_GESTURE_END = 8,
  CLAP_EVENT_TRANSPORT = 9,
  CLAP_EVENT_MIDI = 10,
  CLAP_EVENT_MIDI_SYSEX = 11,
  CLAP_EVENT_MIDI2 = 12,
};

// Each event record starts with this header, which is how lists can pass events of different kinds
// as header pointers. `size` counts the whole record, header included, and `time` is a frame
// offset within the block.
typedef struct clap_event_header {
  uint32_t size;
  uint32_t time;
  uint16_t space_id;
  uint16_t type;
  uint32_t flags;
} clap_event_header_t;

// `key` ends at byte 26 and the double needs 8-byte alignment, so `velocity` sits at 32 and the
// record takes 40 bytes. An id, port, channel or key of -1 acts as a wildcard.
typedef struct clap_event_note {
  clap_event_header_t header;
  int32_t note_id;
  int16_t port_index;
  int16_t channel;
  int16_t key;
  double velocity;
} clap_event_note_t;

typedef struct clap_event_param_value {
  clap_event_header_t header;
  clap_id param_id;
  // The plug-in's own pointer from clap_param_info, handed back to spare it a lookup by id. It may
  // be null, and the host never looks inside.
  void* cookie;
  int32_t note_id;
  int16_t port_index;
  int16_t channel;
  int16_t key;
  double value;
} clap_event_param_value_t;

typedef struct clap_event_param_gesture {
  clap_event_header_t header;
  clap_id param_id;
} clap_event_param_gesture_t;

typedef int64_t clap_beattime;
typedef int64_t clap_sectime;
// Times are fixed-point numbers with 31 fractional bits, so a double has to be multiplied by the
// factor and rounded: 1.5 beats become 3221225472.
constexpr int64_t CLAP_BEATTIME_FACTOR = int64_t(1) << 31;
constexpr int64_t CLAP_SECTIME_FACTOR = int64_t(1) << 31;

// The HAS bits tell which fields of the transport record may be read; a field whose bit is clear
// carries no information. The bits combine, so playing with a known tempo is 1 + 16 = 17.
enum : uint32_t {
  CLAP_TRANSPORT_HAS_TEMPO = 1u << 0,
  CLAP_TRANSPORT_HAS_BEATS_TIMELINE = 1u << 1,
  CLAP_TRANSPORT_HAS_SECONDS_TIMELINE = 1u << 2,
  CLAP_TRANSPORT_HAS_TIME_SIGNATURE = 1u << 3,
  CLAP_TRANSPORT_IS_PLAYING = 1u << 4,
  CLAP_TRANSPORT_IS_RECORDING = 1u << 5,
  CLAP_TRANSPORT_IS_LOOP_ACTIVE = 1u << 6,
  CLAP_TRANSPORT_IS_WITHIN_PRE_ROLL = 1u << 7,
};

typedef struct clap_event_transport {
  clap_event_header_t header;
  uint32_t flags;
  clap_beattime song_pos_beats;
  clap_sectime song_pos_seconds;
  double tempo;
  double tempo_inc;
  clap_beattime loop_start_beats;
  clap_beattime loop_end_beats;
  clap_sectime loop_start_seconds;
  clap_sectime loop_end_seconds;
  clap_beattime bar_start;
  int32_t bar_number;
  uint16_t tsig_num;
  uint16_t tsig_denom;
} clap_event_transport_t;

// The header, port and three bytes come to 21, which alignment to 4 rounds up to 24. Longer
// messages do not fit and have an event type of their own.
typedef struct clap_event_midi {
  clap_event_header_t header;
  uint16_t port_index;
  uint8_t data[3];
} clap_event_midi_t;

// The reader asks for size() and then fetches by index. Events must be sorted by `time`, as the
// plug-in may split its block at each one while walking the list once.
typedef struct clap_input_events {
  void* ctx;
  uint32_t (*size)(const struct clap_input_events* list);
  const clap_event_header_t* (*get)(const struct clap_input_events* list, uint32_t index);
} clap_input_events_t;

typedef struct clap_output_events {
  void* ctx;
  // The host has to copy the event during the call, since the plug-in may have built it on its
  // stack. False means that it was not taken.
  bool (*try_push)(const struct clap_output_events* list, const clap_event_header_t* event);
} clap_output_events_t;

// Processing.
typedef int32_t clap_process_status;
// Zero is the error here, so a status must not be tested as if zero meant success.
enum : int32_t {
  CLAP_PROCESS_ERROR = 0,
  CLAP_PROCESS_CONTINUE = 1,
  CLAP_PROCESS_CONTINUE_IF_NOT_QUIET = 2,
  CLAP_PROCESS_TAIL = 3,
  CLAP_PROCESS_SLEEP = 4,
};

// Holds one port, with one pointer per channel in whichever of the two arrays matches the sample
// size in use. Bit n of `constant_mask` marks channel n as constant, so 2 marks only the second;
// it is a hint, and the samples must still be filled in.
typedef struct clap_audio_buffer {
  float** data32;
  double** data64;
  uint32_t channel_count;
  uint32_t latency;
  uint64_t constant_mask;
} clap_audio_buffer_t;

// The two counts are numbers of ports, not channels. `steady_time` is -1 when the host has no such
// counter, and a null `transport` means that no transport is given.
typedef struct clap_process {
  int64_t steady_time;
  uint32_t frames_count;
  const clap_event_transport_t* transport;
  const clap_audio_buffer_t* audio_inputs;
  clap_audio_buffer_t* audio_outputs;
  uint32_t audio_inputs_count;
  uint32_t audio_outputs_count;
  const clap_input_events_t* in_events;
  const clap_output_events_t* out_events;
} clap_process_t;

// The calls nest: init comes first, then activate, start_processing and process, undone by
// stop_processing, deactivate and destroy in that order. Extensions may be asked for only once
// init has begun.
typedef struct clap_plugin {
  const clap_plugin_descriptor_t* desc;
  void* plugin_data;
  bool (*init)(const struct clap_plugin* plugin);
  void (*destroy)(const struct clap_plugin* plugin);
  // The two frame counts bound `frames_count` of later process calls, so the plug-in can size its
  // buffers here.
  bool (*activate)(const struct clap_plugin* plugin, double sample_rate, uint32_t min_frames_count,
                   uint32_t max_frames_count);
  void (*deactivate)(const struct clap_plugin* plugin);
  bool (*start_processing)(const struct clap_plugin* plugin);
  void (*stop_processing)(const struct clap_plugin* plugin);
  void (*reset)(const struct clap_plugin* plugin);
  clap_process_status (*process)(const struct clap_plugin* plugin, const clap_process_t* process);
  const void* (*get_extension)(const struct clap_plugin* plugin, const char* id);
  void (*on_main_thread)(const struct clap_plugin* plugin);
} clap_plugin_t;

// Entry and factory.
typedef struct clap_plugin_entry {
  clap_version_t clap_version;
  // Must succeed before get_factory is used, and deinit comes after the last plug-in is gone.
  bool (*init)(const char* plugin_path);
  void (*deinit)(void);
  const void* (*get_factory)(const char* factory_id);
} clap_plugin_entry_t;

#define CLAP_PLUGIN_FACTORY_ID "clap.plugin-factory"

typedef struct clap_plugin_factory {
  uint32_t (*get_plugin_count)(const struct clap_plugin_factory* factory);
  const clap_plugin_descriptor_t* (*get_plugin_descriptor)(const struct clap_plugin_factory* factory,
                                                           uint32_t index);
  // The id comes from a descriptor of the same factory. A null result means failure; otherwise the
  // host still has to call init, and destroy at the end.
  const clap_plugin_t* (*create_plugin)(const struct clap_plugin_factory* factory, const clap_host_t* host,
                                        const char* plugin_id);
} clap_plugin_factory_t;

// Streams.
typedef struct clap_istream {
  void* ctx;
  // Returns the number of bytes read, 0 at the end and -1 on error. It may deliver less than asked
  // for, so the reader has to loop.
  int64_t (*read)(const struct clap_istream* stream, void* buffer, uint64_t size);
} clap_istream_t;

typedef struct clap_ostream {
  void* ctx;
  // Returns the number of bytes written or -1. A short count is no error: the writer goes on with
  // the rest.
  int64_t (*write)(const struct clap_ostream* stream, const void* buffer, uint64_t size);
} clap_ostream_t;

// Extensions the plug-in offers.
#define CLAP_EXT_PARAMS "clap.params"
// Ids are compared as text, not by pointer. Several serve both directions: the plug-in answers
// this one with clap_plugin_latency and the host with clap_host_latency.
#define CLAP_EXT_LATENCY "clap.latency"
#define CLAP_EXT_TAIL "clap.tail"
#define CLAP_EXT_STATE "clap.state"
#define CLAP_EXT_GUI "clap.gui"
#define CLAP_EXT_AUDIO_PORTS "clap.audio-ports"
#define CLAP_EXT_NOTE_PORTS "clap.note-ports"
#define CLAP_EXT_TIMER_SUPPORT "clap.timer-support"
#define CLAP_EXT_POSIX_FD_SUPPORT "clap.posix-fd-support"
#define CLAP_EXT_RENDER "clap.render"
#define CLAP_EXT_LOG "clap.log"
#define CLAP_EXT_THREAD_CHECK "clap.thread-check"
#define CLAP_EXT_ARA "org.ara-audio.ara.pluginextension/2"
#define CLAP_EXT_ARA_DRAFT "org.ara-audio.ara.pluginextension.draft/2"

enum : uint32_t {
  CLAP_PARAM_IS_STEPPED = 1u << 0,
  CLAP_PARAM_IS_PERIODIC = 1u << 1,
  CLAP_PARAM_IS_HIDDEN = 1u << 2,
  CLAP_PARAM_IS_READONLY = 1u << 3,
  CLAP_PARAM_IS_BYPASS = 1u << 4,
  CLAP_PARAM_IS_AUTOMATABLE = 1u << 5,
  // The jump from bit 5 to bit 16 belongs to the ABI, so this value is 65536; numbering it on from
  // the others would test a different flag.
  CLAP_PARAM_IS_ENUM = 1u << 16,
};

enum : uint32_t {
  CLAP_PARAM_RESCAN_VALUES = 1u << 0,
  CLAP_PARAM_RESCAN_TEXT = 1u << 1,
  CLAP_PARAM_RESCAN_INFO = 1u << 2,
  CLAP_PARAM_RESCAN_ALL = 1u << 3,
};

// The texts are arrays inside the record, so nothing needs freeing. Id, flags and cookie take 16
// bytes, the texts 1280 and the three doubles 24, 1320 together.
typedef struct clap_param_info {
  clap_id id;
  uint32_t flags;
  void* cookie;
  char name[256];
  char module[1024];
  double min_value;
  double max_value;
  double default_value;
} clap_param_info_t;

typedef struct clap_plugin_params {
  uint32_t (*count)(const clap_plugin_t* plugin);
  bool (*get_info)(const clap_plugin_t* plugin, uint32_t param_index, clap_param_info_t* info);
  bool (*get_value)(const clap_plugin_t* plugin, clap_id param_id, double* value);
  bool (*value_to_text)(const clap_plugin_t* plugin, clap_id param_id, double value, char* buffer,
                        uint32_t capacity);
  bool (*text_to_value)(const clap_plugin_t* plugin, clap_id param_id, const char* text, double* value);
  // Carries parameter changes while no process call does, so it must never run at the same time as
  // process.
  void (*flush)(const clap_plugin_t* plugin, const clap_input_events_t* in, const clap_output_events_t* out);
} clap_plugin_params_t;

typedef struct clap_host_params {
  void (*rescan)(const clap_host_t* host, uint32_t flags);
  void (*clear)(const clap_host_t* host, clap_id param_id, uint32_t flags);
  void (*request_flush)(const clap_host_t* host);
} clap_host_params_t;

typedef struct clap_plugin_latency {
  uint32_t (*get)(const clap_plugin_t* plugin);
} clap_plugin_latency_t;

typedef struct clap_host_latency {
  void (*changed)(const clap_host_t* host);
} clap_host_latency_t;

typedef struct clap_plugin_tail {
  uint32_t (*get)(const clap_plugin_t* plugin);
} clap_plugin_tail_t;

typedef struct clap_host_tail {
  void (*changed)(const clap_host_t* host);
} clap_host_tail_t;

typedef struct clap_plugin_state {
  bool (*save)(const clap_plugin_t* plugin, const clap_ostream_t* stream);
  bool (*load)(const clap_plugin_t* plugin, const clap_istream_t* stream);
} clap_plugin_state_t;

typedef struct clap_host_state {
  void (*mark_dirty)(const clap_host_t* host);
} clap_host_state_t;

enum : uint32_t {
  CLAP_AUDIO_PORT_IS_MAIN = 1u << 0,
  CLAP_AUDIO_PORT_SUPPORTS_64BITS = 1u << 1,
  CLAP_AUDIO_PORT_PREFERS_64BITS = 1u << 2,
  CLAP_AUDIO_PORT_REQUIRES_COMMON_SAMPLE_SIZE = 1u << 3,
};

typedef struct clap_audio_port_info {
  clap_id id;
  char name[256];
  uint32_t flags;
  uint32_t channel_count;
  const char* port_type;
  // Names the port on the other side that may share this one's buffers, or holds CLAP_INVALID_ID
  // if there is none.
  clap_id in_place_pair;
} clap_audio_port_info_t;

typedef struct clap_plugin_audio_ports {
  uint32_t (*count)(const clap_plugin_t* plugin, bool is_input);
  bool (*get)(const clap_plugin_t* plugin, uint32_t index, bool is_input, clap_audio_port_info_t* info);
} clap_plugin_audio_ports_t;

typedef struct clap_host_audio_ports {
  bool (*is_rescan_flag_supported)(const clap_host_t* host, uint32_t flag);
  void (*rescan)(const clap_host_t* host, uint32_t flags);
} clap_host_audio_ports_t;

enum : uint32_t {
  CLAP_NOTE_DIALECT_CLAP = 1u << 0,
  CLAP_NOTE_DIALECT_MIDI = 1u << 1,
  CLAP_NOTE_DIALECT_MIDI_MPE = 1u << 2,
  CLAP_NOTE_DIALECT_MIDI2 = 1u << 3,
};

typedef struct clap_note_port_info {
  clap_id id;
  uint32_t supported_dialects;
  uint32_t preferred_dialect;
  char name[256];
} clap_note_port_info_t;

typedef struct clap_plugin_note_ports {
  uint32_t (*count)(const clap_plugin_t* plugin, bool is_input);
  bool (*get)(const clap_plugin_t* plugin, uint32_t index, bool is_input, clap_note_port_info_t* info);
} clap_plugin_note_ports_t;

typedef struct clap_host_note_ports {
  uint32_t (*supported_dialects)(const clap_host_t* host);
  void (*rescan)(const clap_host_t* host, uint32_t flags);
} clap_host_note_ports_t;

// The two misbehaving values lie above FATAL by number but not by gravity, so a filter by
// threshold lets them through.
enum : int32_t {
  CLAP_LOG_DEBUG = 0,
  CLAP_LOG_INFO = 1,
  CLAP_LOG_WARNING = 2,
  CLAP_LOG_ERROR = 3,
  CLAP_LOG_FATAL = 4,
  CLAP_LOG_HOST_MISBEHAVING = 5,
  CLAP_LOG_PLUGIN_MISBEHAVING = 6,
};

typedef struct clap_host_log {
  void (*log)(const clap_host_t* host, int32_t severity, const char* message);
} clap_host_log_t;

typedef struct clap_host_thread_check {
  bool (*is_main_thread)(const clap_host_t* host);
  bool (*is_audio_thread)(const clap_host_t* host);
} clap_host_thread_check_t;

enum : int32_t {
  CLAP_RENDER_REALTIME = 0,
  CLAP_RENDER_OFFLINE = 1,
};

typedef struct clap_plugin_render {
  bool (*has_hard_realtime_requirement)(const clap_plugin_t* plugin);
  bool (*set)(const clap_plugin_t* plugin, int32_t mode);
} clap_plugin_render_t;

#define CLAP_WINDOW_API_X11 "x11"

// `api` tells which union member is valid. X11 windows are ids, not pointers, and the union begins
// at offset 8, after the string pointer.
typedef struct clap_window {
  const char* api;
  union {
    unsigned long x11;
    void* win32;
    void* cocoa;
    void* ptr;
  };
} clap_window_t;

typedef struct clap_gui_resize_hints {
  bool can_resize_horizontally;
  bool can_resize_vertically;
  bool preserve_aspect_ratio;
  uint32_t aspect_ratio_width;
  uint32_t aspect_ratio_height;
} clap_gui_resize_hints_t;

// create must succeed before sizes, parent or visibility are dealt with, and destroy ends that. An
// embedded window goes to set_parent, while set_transient is for floating ones.
typedef struct clap_plugin_gui {
  bool (*is_api_supported)(const clap_plugin_t* plugin, const char* api, bool is_floating);
  bool (*get_preferred_api)(const clap_plugin_t* plugin, const char** api, bool* is_floating);
  bool (*create)(const clap_plugin_t* plugin, const char* api, bool is_floating);
  void (*destroy)(const clap_plugin_t* plugin);
  bool (*set_scale)(const clap_plugin_t* plugin, double scale);
  bool (*get_size)(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height);
  bool (*can_resize)(const clap_plugin_t* plugin);
  bool (*get_resize_hints)(const clap_plugin_t* plugin, clap_gui_resize_hints_t* hints);
  // Both values go in as a wish and come out as the nearest size the plug-in can take, which
  // set_size can then use.
  bool (*adjust_size)(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height);
  bool (*set_size)(const clap_plugin_t* plugin, uint32_t width, uint32_t height);
  bool (*set_parent)(const clap_plugin_t* plugin, const clap_window_t* window);
  bool (*set_transient)(const clap_plugin_t* plugin, const clap_window_t* window);
  void (*suggest_title)(const clap_plugin_t* plugin, const char* title);
  bool (*show)(const clap_plugin_t* plugin);
  bool (*hide)(const clap_plugin_t* plugin);
} clap_plugin_gui_t;

typedef struct clap_host_gui {
  void (*resize_hints_changed)(const clap_host_t* host);
  bool (*request_resize)(const clap_host_t* host, uint32_t width, uint32_t height);
  bool (*request_show)(const clap_host_t* host);
  bool (*request_hide)(const clap_host_t* host);
  // With `was_destroyed` true the plug-in's window is already gone, and the host still answers
  // with the gui's destroy.
  void (*closed)(const clap_host_t* host, bool was_destroyed);
} clap_host_gui_t;

typedef struct clap_plugin_timer_support {
  void (*on_timer)(const clap_plugin_t* plugin, clap_id timer_id);
} clap_plugin_timer_support_t;

typedef struct clap_host_timer_support {
  // The host writes the new id to `timer_id`, and on_timer and unregister_timer use the same
  // number.
  bool (*register_timer)(const clap_host_t* host, uint32_t period_ms, clap_id* timer_id);
  bool (*unregister_timer)(const clap_host_t* host, clap_id timer_id);
} clap_host_timer_support_t;

// The bits combine into one mask, both when registering and in on_fd: reading plus errors is 1 + 4
// = 5.
enum : uint32_t {
  CLAP_POSIX_FD_READ = 1u << 0,
  CLAP_POSIX_FD_WRITE = 1u << 1,
  CLAP_POSIX_FD_ERROR = 1u << 2,
};

typedef struct clap_plugin_posix_fd_support {
  void (*on_fd)(const clap_plugin_t* plugin, int fd, uint32_t flags);
} clap_plugin_posix_fd_support_t;

typedef struct clap_host_posix_fd_support {
  bool (*register_fd)(const clap_host_t* host, int fd, uint32_t flags);
  bool (*modify_fd)(const clap_host_t* host, int fd, uint32_t flags);
  bool (*unregister_fd)(const clap_host_t* host, int fd);
} clap_host_posix_fd_support_t;

// The first two functions of the ARA plug-in extension: the factory getter
// and the binding to a document controller.
typedef struct clap_ara_plugin_extension {
  // ARA's own types appear as void pointers, so this header needs none of its headers and callers
  // do the casting.
  const void* (*get_factory)(const clap_plugin_t* plugin);
  const void* (*bind_to_document_controller)(const clap_plugin_t* plugin, const void* controller,
                                             uint32_t known_roles, uint32_t assigned_roles);
} clap_ara_plugin_extension_t;

}  // extern "C"

// A field that is added, dropped or resized tends to fail here at compile time instead of shifting
// data silently at run time. Two fields of equal size swapped would still pass.
static_assert(sizeof(clap_event_header_t) == 16);
static_assert(sizeof(clap_event_note_t) == 40);
static_assert(sizeof(clap_event_param_value_t) == 56);
static_assert(offsetof(clap_event_param_value_t, value) == 48);
static_assert(sizeof(clap_event_midi_t) == 24);
static_assert(sizeof(clap_event_transport_t) == 104);
static_assert(sizeof(clap_audio_buffer_t) == 32);
static_assert(sizeof(clap_param_info_t) == 1320);
static_assert(sizeof(clap_plugin_descriptor_t) == 88);
