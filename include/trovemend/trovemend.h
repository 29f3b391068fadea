/*
 * The repair of a Tarnhold content pack, for any language that can call C: a launcher repairs
 * or checks a pack through these functions and learns what happened through plain callbacks
 * and result structs. No C++ type or exception crosses this interface; every failure is a code
 * and a UTF-8 message.
 *
 * Rules that hold for everything below:
 * - Texts and paths are UTF-8, NUL-terminated. A text handed to a callback lives only for that
 *   call; a text or array in a result lives in the run handle until its next repair or check,
 *   or until it is destroyed.
 * - Every struct starts with its size in bytes. The caller sets it to sizeof the struct as its
 *   header declares it; the library reads only that many bytes of a struct it is given and
 *   writes only that many of a result, so a program built against an older header keeps
 *   working with a newer library.
 * - A repair or check runs on the calling thread; every callback comes from that thread, one
 *   at a time. Two repairs of two packs may run on two threads at once, each with its own run
 *   handle. trovemend_cancel may be called from any thread.
 * - A run writes nothing to the process's standard output or error: its lines, status and log
 *   go to the callbacks only.
 * - Offsets and lengths are bytes of the pack file; TROVEMEND_ABSENT marks a field that a
 *   problem does not carry.
 */
#ifndef TROVEMEND_TROVEMEND_H
#define TROVEMEND_TROVEMEND_H

#include <stdint.h>

/* TROVEMEND_STATIC: linked from a static build of the library, without import marks. */
#if defined(_WIN32)
#if defined(TROVEMEND_BUILDING_LIBRARY)
#define TROVEMEND_API __declspec(dllexport)
#elif defined(TROVEMEND_STATIC)
#define TROVEMEND_API
#else
#define TROVEMEND_API __declspec(dllimport)
#endif
#define TROVEMEND_CALL __cdecl
#else
#if defined(TROVEMEND_BUILDING_LIBRARY)
#define TROVEMEND_API __attribute__((visibility("default")))
#else
#define TROVEMEND_API
#endif
#define TROVEMEND_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define TROVEMEND_VERSION_MAJOR 1
#define TROVEMEND_VERSION_MINOR 0
#define TROVEMEND_VERSION_PATCH 0

/* A field a problem does not carry (offset, length, count). */
#define TROVEMEND_ABSENT UINT64_MAX

/* What a call returns, and the outcome a result holds. */
enum {
    TROVEMEND_OK = 0,               /* the repair completed; the check ran to its verdict */
    TROVEMEND_CANCELLED = 1,        /* stopped by trovemend_cancel; run the repair again */
    TROVEMEND_NOT_A_PACK = 2,       /* not a supported pack file: download it again */
    TROVEMEND_CANNOT_OPEN = 3,      /* the pack cannot be opened (the game may hold it) */
    TROVEMEND_FAILED = 4,           /* a fatal error; the message says which */
    TROVEMEND_INVALID_ARGUMENT = 5, /* a null or too small argument; nothing was done */
    TROVEMEND_OUT_OF_MEMORY = 6,    /* the heap ran out; the pack is as after a crash */
    TROVEMEND_BUSY = 7              /* the run handle is already running a repair or check */
};

/* What a problem is. */
enum {
    TROVEMEND_KIND_MEND = 1,        /* the repair changed the pack to mend damage */
    TROVEMEND_KIND_INFORMATION = 2, /* a step of the run; nothing was wrong */
    TROVEMEND_KIND_FATAL = 3        /* the run stops here */
};

/* The check's verdict: what a repair would do to the pack. */
enum {
    TROVEMEND_VERDICT_NOTHING_TO_MEND = 0, /* only tidying (merges, compaction) */
    TROVEMEND_VERDICT_WOULD_MEND = 1,      /* a repair would mend the problems listed */
    TROVEMEND_VERDICT_CANNOT_FINISH = 2    /* a repair would stop: salvage the files first */
};

/* The codes of problems: the same number in every version, never renumbered or reused. A
 * launcher tells what happened by these, never by a problem's text. */
enum {
    /* A change the check lists that the repair makes without a line of its own (the few bytes
     * after the last chunk, an empty pack made new). */
    TROVEMEND_PROBLEM_UNLINED_CHANGE = 0,

    /* Information */
    TROVEMEND_PROBLEM_REPAIRING_PACK_FILE = 100,
    TROVEMEND_PROBLEM_SCAN_SPEED_NOTE = 101,
    TROVEMEND_PROBLEM_CHUNKS_VALID_DONE = 102,
    TROVEMEND_PROBLEM_FREE_CHAIN_DONE = 103,
    TROVEMEND_PROBLEM_SCAN_FOUND_ENTRIES = 104,
    TROVEMEND_PROBLEM_ORPHANS_NONE_FOUND = 105,
    TROVEMEND_PROBLEM_MERGE_DONE = 106,
    TROVEMEND_PROBLEM_FAST_COMPACTION = 107,
    TROVEMEND_PROBLEM_FULL_COMPACTION = 108,
    TROVEMEND_PROBLEM_FULL_COMPACTION_NOTE = 109,
    TROVEMEND_PROBLEM_COMPACTION_FINISHED = 110,
    TROVEMEND_PROBLEM_HASHES_IN_SYNC = 111,
    TROVEMEND_PROBLEM_FINISHED_REPAIRING = 112,

    /* Mends */
    TROVEMEND_PROBLEM_CHUNKS_VALID_RECLAIMED = 200,
    TROVEMEND_PROBLEM_CHUNKS_VALID_TRUNCATING = 201,
    TROVEMEND_PROBLEM_SHORT_RUN_TAKEN_IN = 202,
    TROVEMEND_PROBLEM_CHUNK_LENGTH_REPAIRED = 203,
    TROVEMEND_PROBLEM_CHUNK_TAG_REPAIRED = 204,
    TROVEMEND_PROBLEM_ENTRY_COUNT_REPAIRED = 205,
    TROVEMEND_PROBLEM_NAME_LENGTH_REPAIRED = 206,
    TROVEMEND_PROBLEM_FREE_CHAIN_ERROR = 207,
    TROVEMEND_PROBLEM_ROOT_DIRECTORY_ADOPTED = 208,
    TROVEMEND_PROBLEM_ROOT_DIRECTORY_REBUILT = 209,
    TROVEMEND_PROBLEM_NAME_RESTORED = 210,
    TROVEMEND_PROBLEM_REPAIRED_DIRECTORIES = 211,
    TROVEMEND_PROBLEM_REPAIRED_DIRECTORIES_RELINKED = 212,
    TROVEMEND_PROBLEM_ORPHANS_FREED = 213,
    TROVEMEND_PROBLEM_ORPHANED_FILE_FREED = 214,
    TROVEMEND_PROBLEM_ORPHANED_DIRECTORY_FREED = 215,
    TROVEMEND_PROBLEM_HASH_REPAIRED = 216,
    TROVEMEND_PROBLEM_HASHES_REPAIRED = 217,
    TROVEMEND_PROBLEM_CHUNK_PREFIX_RESTORED = 218,
    TROVEMEND_PROBLEM_DIRECTORY_ENTRIES_RESTORED = 219,

    /* Fatal: the pipeline's own line just before it stops */
    TROVEMEND_PROBLEM_PARENT_NOT_DIRECTORY = 300,
    TROVEMEND_PROBLEM_CHUNK_TOO_LARGE = 301,

    /* Fatal: the error a run ends with, one code per type of the error family */
    TROVEMEND_PROBLEM_CORRUPT_PACK_FILE = 400,
    TROVEMEND_PROBLEM_TRIED_TO_WRITE_READ_ONLY = 401,
    TROVEMEND_PROBLEM_RUN_RECLAMATION = 402,
    TROVEMEND_PROBLEM_OUT_OF_DISK_SPACE = 403,
    TROVEMEND_PROBLEM_ZERO_BYTE_FILE_MAP = 404,
    TROVEMEND_PROBLEM_INVALID_PACK_FORMAT = 405,
    TROVEMEND_PROBLEM_CANNOT_MAP_FILE = 406,
    TROVEMEND_PROBLEM_FILE_NOT_FOUND = 407,
    TROVEMEND_PROBLEM_CANNOT_WRITE_TO_DISK = 408,
    TROVEMEND_PROBLEM_COMPACTION_FAILED = 409,
    TROVEMEND_PROBLEM_CANNOT_ALLOCATE_CHUNK = 410,
    TROVEMEND_PROBLEM_COMMAND_LINE_FORMAT_INCORRECT = 411,
    /* Any other error (a bug's out-of-range access, a failed text conversion): its text says
     * what it was. */
    TROVEMEND_PROBLEM_OTHER_ERROR = 412,

    /* Fatal: the advice the tool gives instead of a repair */
    TROVEMEND_PROBLEM_PACK_NOT_SUPPORTED = 500,
    TROVEMEND_PROBLEM_PACK_CANNOT_BE_OPENED = 501
};

/* The phases of a run, in their order; the phase of a problem. */
enum {
    TROVEMEND_PHASE_CHUNK_SCAN = 0,
    TROVEMEND_PHASE_FREE_CHAIN = 1,
    TROVEMEND_PHASE_CONTENT_SCAN = 2,
    TROVEMEND_PHASE_ORPHANS = 3,
    TROVEMEND_PHASE_MERGE = 4,
    TROVEMEND_PHASE_COMPACTION = 5,
    TROVEMEND_PHASE_CONTENT_HASHES = 6
};
/* The phase of a problem where the run does not say. */
#define TROVEMEND_PHASE_UNKNOWN 0xFFFFFFFFu

/* Levels of a diagnostic log line. */
enum {
    TROVEMEND_LOG_INFO = 0,
    TROVEMEND_LOG_WARN = 1,
    TROVEMEND_LOG_CRIT = 2,
    TROVEMEND_LOG_DEBUG = 3
};

/* The answer of pending_request, asked again after a short wait, that selects full
 * compaction for the run. */
#define TROVEMEND_REQUEST_FULL_COMPACTION 2

/* One problem the run met, as the problem table describes it: a stable code
 * (TROVEMEND_PROBLEM_...), its kind, the fields it carries and the text the tool shows for it.
 * A file or directory the repair had to drop (TROVEMEND_PROBLEM_ORPHANED_FILE_FREED,
 * TROVEMEND_PROBLEM_ORPHANED_DIRECTORY_FREED) carries its name in path, which is the file to
 * download again; a repaired hash carries the file's path in the pack ("/levels/one.map").
 * A run that ends in a fatal error or with advice instead of a repair hands that as its last
 * problem, of kind TROVEMEND_KIND_FATAL. */
typedef struct trovemend_problem {
    uint32_t size;
    uint32_t code;
    uint32_t kind;  /* TROVEMEND_KIND_... */
    uint32_t phase; /* TROVEMEND_PHASE_... */
    uint64_t offset;
    uint64_t length;
    uint64_t count;
    const char* path; /* NULL: none */
    const char* text; /* never NULL */
} trovemend_problem;

typedef struct trovemend_options {
    uint32_t size;
    /* Non-zero: full compaction (every chunk slid down, every free byte removed). */
    int32_t full_compaction;
    /* Threads hashing file contents: 0 one per hardware thread, 1 none besides the caller's. */
    uint32_t hash_threads;
} trovemend_options;

/* Every callback may be NULL. user is handed to each as it was given here. */
typedef struct trovemend_callbacks {
    uint32_t size;
    void* user;
    /* The transient status line, replacing the one before ("Checking content hashes..."). */
    void(TROVEMEND_CALL* status)(void* user, const char* text);
    /* The completed fraction of the current stage, 0 to 1. */
    void(TROVEMEND_CALL* progress)(void* user, double fraction);
    /* Whether a stage with a progress fraction is under way (0 when it ended). */
    void(TROVEMEND_CALL* stage)(void* user, int32_t active);
    /* A finished line, as the tool prints it; per_item for the per-file hash lines. */
    void(TROVEMEND_CALL* line)(void* user, const char* text, int32_t per_item);
    /* A problem, as soon as the run meets it. */
    void(TROVEMEND_CALL* problem)(void* user, const trovemend_problem* problem);
    /* A diagnostic log line (the pack and the run disagreeing, with offsets and lengths). */
    void(TROVEMEND_CALL* log)(void* user, int32_t level, const char* text);
    /* Asked once before compaction: 0 nothing pending; otherwise asked again after a wait of up
     * to 5 seconds from the run's start, and TROVEMEND_REQUEST_FULL_COMPACTION then selects
     * full compaction. */
    int32_t(TROVEMEND_CALL* pending_request)(void* user);
    /* The run has taken its compaction mode (called once in a run that gets that far). */
    void(TROVEMEND_CALL* request_acknowledged)(void* user);
} trovemend_callbacks;

typedef struct trovemend_result {
    uint32_t size;
    int32_t outcome; /* TROVEMEND_OK ... */
    /* The pack file's length when the run ended (0 when it was never opened). */
    uint64_t pack_size;
    /* Every problem handed to the problem callback. */
    uint64_t problem_total;
    /* The fatal error, or the advice for NOT_A_PACK and CANNOT_OPEN; "" after a completed
     * repair. Never NULL. */
    const char* message;
    /* problem_counts[code]: how many problems of that code (TROVEMEND_PROBLEM_...), for
     * code < problem_code_count. */
    const uint64_t* problem_counts;
    uint32_t problem_code_count;
} trovemend_result;

typedef struct trovemend_check_result {
    uint32_t size;
    int32_t outcome; /* TROVEMEND_OK when the check reached its verdict */
    int32_t verdict; /* TROVEMEND_VERDICT_... */
    uint32_t problem_count;
    /* One per problem a repair would meet, in the order it would meet them. */
    const trovemend_problem* problems;
    /* The pack's length as it is, and after the compaction a repair would make
     * (TROVEMEND_ABSENT when a repair would not get that far). */
    uint64_t pack_size;
    uint64_t size_after_compaction;
    /* Where the verdict is CANNOT_FINISH, the error a repair stops with; otherwise the error
     * that kept the check from its verdict, or "". Never NULL. */
    const char* message;
} trovemend_check_result;

/* A run handle: what a repair or check is cancelled by, and what holds its results. */
typedef struct trovemend_run trovemend_run;

/* "1.0.0": this library's version. */
TROVEMEND_API const char* TROVEMEND_CALL trovemend_version(void);

/* A short English name of a code TROVEMEND_OK ... ("cancelled"); never NULL. */
TROVEMEND_API const char* TROVEMEND_CALL trovemend_code_text(int32_t code);

/* Makes a run handle; *run is NULL on failure. */
TROVEMEND_API int32_t TROVEMEND_CALL trovemend_run_create(trovemend_run** run);

/* Frees the handle and its results. REQUIRES: no repair or check is running on it. */
TROVEMEND_API void TROVEMEND_CALL trovemend_run_destroy(trovemend_run* run);

/* Repairs the pack at pack_path in place; a missing or empty file becomes a new empty pack.
 * options and callbacks may be NULL (the defaults: fast compaction, one hashing thread per
 * hardware thread, no callbacks). Returns the outcome, which result (when not NULL) holds
 * too. */
TROVEMEND_API int32_t TROVEMEND_CALL trovemend_repair(trovemend_run* run, const char* pack_path,
                                                      const trovemend_options* options,
                                                      const trovemend_callbacks* callbacks,
                                                      trovemend_result* result);

/* Says what a repair would do, without changing the pack: the repair runs on a scratch copy
 * in the temporary directory (as much free space as the pack is long), which is removed
 * before the call returns. Status and progress go to the callbacks; the problems come in the
 * result. */
TROVEMEND_API int32_t TROVEMEND_CALL trovemend_check(trovemend_run* run, const char* pack_path,
                                                     const trovemend_options* options,
                                                     const trovemend_callbacks* callbacks,
                                                     trovemend_check_result* result);

/* Asks the repair or check running on run to stop at its next safe point, from any thread.
 * The pack is then left as an interrupted repair leaves it, which the next repair finishes,
 * and the outcome is TROVEMEND_CANCELLED. A request made while nothing runs stops the next
 * run on this handle before it opens the pack; each run ends every request made before it
 * ended. */
TROVEMEND_API void TROVEMEND_CALL trovemend_cancel(trovemend_run* run);

#ifdef __cplusplus
}
#endif

#endif /* TROVEMEND_TROVEMEND_H */
