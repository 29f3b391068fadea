/*
 * A launcher's repair through the C interface: status lines and progress while it runs,
 * the problems it met, the files to download again (the files and directories the repair had
 * to free, told by their problem codes), and a cancel after a given number of progress calls.
 *
 *   trovemend_example PACK [--full] [--cancel-after N] [--dump FILE]
 *
 * --dump writes every problem and the result, one line each, in the form the binding tests
 * compare between languages. Exit code: 0 repaired, 3 cancelled, 1 otherwise.
 */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <trovemend/trovemend.h>

/* Paths past this many are left out of the closing list, though on_problem still writes their
   lines to the dump. */
#define MAX_FILES 256

/* One instance lives in main for the whole run and reaches the callbacks through callbacks.user;
   it carries both what they need (the run, the dump) and what they collect. */
struct launcher {
    trovemend_run* run;
    long cancel_after; /* progress calls before the cancel; negative: never */
    long calls;
    FILE* dump;
    /* The first file_count entries are heap copies owned here; main frees each one as it prints
       it. */
    char* files[MAX_FILES];
    int file_count;
};

/* Status, progress and line calls share this one count. With --cancel-after 3 the count passes 1
   and 2, then equals 3 and cancels; later calls go past the number, so the cancel is asked for
   once. The count rises before the comparison, so 0 does not match the first call. */
static void count_call(struct launcher* launcher) {
    if (launcher->cancel_after >= 0 && ++launcher->calls == launcher->cancel_after) {
        printf("[cancel] asking the repair to stop\n");
        trovemend_cancel(launcher->run);
    }
}

static void on_status(void* user, const char* text) {
    struct launcher* launcher = user;
    printf("[status] %s\n", text);
    count_call(launcher);
}

static void on_progress(void* user, double fraction) {
    struct launcher* launcher = user;
    printf("[progress] %.1f%%\n", fraction * 100.0);
    count_call(launcher);
}

static void on_line(void* user, const char* text, int32_t per_item) {
    struct launcher* launcher = user;
    (void)per_item;
    printf("[line] %s\n", text);
    count_call(launcher);
}

/* Writes one column with its leading space. An absent value still takes its place as a dash, so
   the columns after it do not shift. */
static void dump_number(FILE* out, uint64_t value) {
    if (value == TROVEMEND_ABSENT) {
        fputs(" -", out);
    } else {
        fprintf(out, " %" PRIu64, value);
    }
}

/* Collects lost paths first and dumps second, because the download list is wanted even when no
   dump was asked for. */
static void on_problem(void* user, const trovemend_problem* problem) {
    struct launcher* launcher = user;
    const int lost = problem->code == TROVEMEND_PROBLEM_ORPHANED_FILE_FREED ||
                     problem->code == TROVEMEND_PROBLEM_ORPHANED_DIRECTORY_FREED;
    if (lost && problem->path != NULL && launcher->file_count < MAX_FILES) {
        /* The list is printed only after the repair has returned, so it keeps its own copy of the
           path instead of the callback's pointer. */
        launcher->files[launcher->file_count] = malloc(strlen(problem->path) + 1);
        if (launcher->files[launcher->file_count] != NULL) {
            /* The count rises only here, after a successful copy. A failed allocation therefore
               leaves no null entry among those main prints; that path is missing from the list and
               the slot is used for the next one. */
            strcpy(launcher->files[launcher->file_count++], problem->path);
        }
    }
    if (launcher->dump == NULL) return;
    /* The columns are code, kind, phase, offset, length, count, path and text. Code 7 of kind 1
       with an unknown phase, offset 4096, no length, count 1 and no path gives "problem 7 1 - 4096
       - 1 -" and then the text. */
    fprintf(launcher->dump, "problem %" PRIu32 " %" PRIu32, problem->code, problem->kind);
    if (problem->phase == TROVEMEND_PHASE_UNKNOWN) {
        fputs(" -", launcher->dump);
    } else {
        fprintf(launcher->dump, " %" PRIu32, problem->phase);
    }
    dump_number(launcher->dump, problem->offset);
    dump_number(launcher->dump, problem->length);
    dump_number(launcher->dump, problem->count);
    fprintf(launcher->dump, " %s %s\n", problem->path != NULL ? problem->path : "-", problem->text);
}

/* Log lines do not go through count_call, so they never bring the cancel closer. */
static void on_log(void* user, int32_t level, const char* text) {
    (void)user;
    printf("[log %" PRId32 "] %s\n", level, text);
}

int main(int argc, char** argv) {
    struct launcher launcher;
    trovemend_options options;
    trovemend_callbacks callbacks;
    trovemend_result result;
    const char* pack = NULL;
    const char* dump_path = NULL;
    int32_t outcome;
    int i;

    /* Everything not set below stays zero or null: no full compaction, no dump file, no paths
       collected. */
    memset(&launcher, 0, sizeof launcher);
    memset(&options, 0, sizeof options);
    memset(&callbacks, 0, sizeof callbacks);
    memset(&result, 0, sizeof result);
    /* The sizes must be set after the memset calls, which would wipe them. */
    options.size = sizeof options;
    callbacks.size = sizeof callbacks;
    result.size = sizeof result;
    /* A negative number turns the counting off unless --cancel-after replaces it. */
    launcher.cancel_after = -1;
    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--full") == 0) {
            options.full_compaction = 1;
        } else if (strcmp(argv[i], "--cancel-after") == 0 && i + 1 < argc) {
            launcher.cancel_after = atol(argv[++i]);
        } else if (strcmp(argv[i], "--dump") == 0 && i + 1 < argc) {
            dump_path = argv[++i];
        } else if (pack == NULL) {
            pack = argv[i];
        } else {
            /* A second plain argument clears the name and ends the loop, so the one test below
               catches both no pack and too many. */
            pack = NULL;
            break;
        }
    }
    if (pack == NULL) {
        fprintf(stderr,
                "usage: trovemend_example PACK [--full] [--cancel-after N] [--dump FILE]\n");
        return 2;
    }
    /* The dump file is opened before the repair starts, so a path that cannot be written ends the
       program with the pack untouched. */
    if (dump_path != NULL && (launcher.dump = fopen(dump_path, "w")) == NULL) {
        fprintf(stderr, "cannot write %s\n", dump_path);
        return 2;
    }
    /* The run has to exist before the repair, since count_call passes it to trovemend_cancel from
       inside a callback. */
    if (trovemend_run_create(&launcher.run) != TROVEMEND_OK) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    printf("Trovemend %s repairing %s\n", trovemend_version(), pack);

    callbacks.user = &launcher;
    callbacks.status = on_status;
    callbacks.progress = on_progress;
    callbacks.line = on_line;
    callbacks.problem = on_problem;
    callbacks.log = on_log;
    outcome = trovemend_repair(launcher.run, pack, &options, &callbacks, &result);

    printf("Outcome: %s; the pack is %" PRIu64 " bytes; %" PRIu64 " problem(s)\n",
           trovemend_code_text(outcome), result.pack_size, result.problem_total);
    if (result.message[0] != '\0') printf("%s\n", result.message);
    if (outcome == TROVEMEND_CANCELLED) {
        printf("The repair was cancelled: running it again finishes it.\n");
    }
    printf("Files to download again:");
    if (launcher.file_count == 0) printf(" none");
    printf("\n");
    for (i = 0; i < launcher.file_count; ++i) {
        printf("  %s\n", launcher.files[i]);
        free(launcher.files[i]);
    }
    if (launcher.dump != NULL) {
        uint32_t code;
        fprintf(launcher.dump, "outcome %" PRId32 " size %" PRIu64 " problems %" PRIu64 "\n",
                outcome, result.pack_size, result.problem_total);
        fprintf(launcher.dump, "counts");
        /* The position in the row is the problem code: the first number counts code 0, the second
           code 1. The result itself says how many there are. */
        for (code = 0; code < result.problem_code_count; ++code) {
            fprintf(launcher.dump, " %" PRIu64, result.problem_counts[code]);
        }
        /* Unlike the console output, the dump has its message line even when the message is empty. */
        fprintf(launcher.dump, "\nmessage %s\n", result.message);
        fclose(launcher.dump);
    }
    trovemend_run_destroy(launcher.run);
    return outcome == TROVEMEND_OK ? 0 : outcome == TROVEMEND_CANCELLED ? 3 : 1;
}
