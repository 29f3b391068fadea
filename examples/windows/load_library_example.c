/*
 * A Windows launcher that ships trovemend.dll beside it and loads it at run time with
 * LoadLibraryW, as a launcher built with any toolchain can: it repairs the pack named on its
 * command line, shows status lines and progress, lists the problems and the files to
 * download again, and cancels after a given number of progress calls.
 *
 *   load_library_example PACK [--full] [--cancel-after N]
 *
 * Exit code: 0 repaired, 3 cancelled, 1 otherwise, 2 when the DLL cannot be used.
 */
#include <windows.h>

/* After windows.h, which it relies on. */
#include <shellapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <trovemend/trovemend.h>

/* GetProcAddress returns an untyped function pointer, so the compiler cannot check these types
   against the DLL. Arguments, result and the __cdecl convention must match the interface exactly,
   or a call would corrupt the stack or its values. */
typedef const char*(__cdecl* version_fn)(void);
typedef const char*(__cdecl* code_text_fn)(int32_t);
typedef int32_t(__cdecl* run_create_fn)(trovemend_run**);
typedef void(__cdecl* run_destroy_fn)(trovemend_run*);
typedef void(__cdecl* cancel_fn)(trovemend_run*);
typedef int32_t(__cdecl* repair_fn)(trovemend_run*, const char*, const trovemend_options*,
                                    const trovemend_callbacks*, trovemend_result*);

/* The cancel pointer is kept here because count_call sees only this struct, not main's local
   pointers. A count of files is enough, as on_problem prints each path at once. */
struct launcher {
    cancel_fn cancel;
    trovemend_run* run;
    long cancel_after;
    long calls;
    int files;
};

/* With --cancel-after 5, the fifth status, progress or line call asks for the cancel; the sixth no
   longer equals the number, so it is not asked for again. */
static void count_call(struct launcher* launcher) {
    if (launcher->cancel_after >= 0 && ++launcher->calls == launcher->cancel_after) {
        printf("[cancel] asking the repair to stop\n");
        launcher->cancel(launcher->run);
    }
}

/* The callbacks spell out __cdecl so that they keep that convention even when the launcher is
   built with another default. */
static void __cdecl on_status(void* user, const char* text) {
    struct launcher* launcher = user;
    printf("[status] %s\n", text);
    count_call(launcher);
}

static void __cdecl on_progress(void* user, double fraction) {
    struct launcher* launcher = user;
    printf("[progress] %.1f%%\n", fraction * 100.0);
    count_call(launcher);
}

static void __cdecl on_line(void* user, const char* text, int32_t per_item) {
    struct launcher* launcher = user;
    (void)per_item;
    printf("[line] %s\n", text);
    count_call(launcher);
}

static void __cdecl on_problem(void* user, const trovemend_problem* problem) {
    struct launcher* launcher = user;
    /* The files and directories the repair had to free are what the player downloads again. */
    if ((problem->code == TROVEMEND_PROBLEM_ORPHANED_FILE_FREED ||
         problem->code == TROVEMEND_PROBLEM_ORPHANED_DIRECTORY_FREED) &&
        problem->path != NULL) {
        printf("[download again] %s\n", problem->path);
        ++launcher->files;
    }
}

/* The argument as UTF-8, which is what the interface takes for a path. */
static char* utf8_of(const wchar_t* wide) {
    /* The length -1 makes the count include the terminator: "é.bin" needs 2 + 4 + 1 = 7 bytes. */
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, NULL, 0, NULL, NULL);
    /* A failed conversion gives 0 bytes and so a null result, which main treats as no pack named.
       Otherwise the caller frees the text. */
    char* text = bytes > 0 ? malloc((size_t)bytes) : NULL;
    if (text != NULL) WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, bytes, NULL, NULL);
    return text;
}

/* Takes no argv: the wide command line is read instead, because argv in the ANSI code page can
   lose characters of a path. */
int main(void) {
    struct launcher launcher;
    trovemend_options options;
    trovemend_callbacks callbacks;
    trovemend_result result;
    version_fn version;
    code_text_fn code_text;
    run_create_fn run_create;
    run_destroy_fn run_destroy;
    repair_fn repair;
    HMODULE dll;
    wchar_t** arguments;
    char* pack = NULL;
    int count = 0;
    int i;
    int32_t outcome;

    memset(&launcher, 0, sizeof launcher);
    memset(&options, 0, sizeof options);
    memset(&callbacks, 0, sizeof callbacks);
    memset(&result, 0, sizeof result);
    options.size = sizeof options;
    callbacks.size = sizeof callbacks;
    result.size = sizeof result;
    launcher.cancel_after = -1;

    arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    /* A null array, when the command line could not be split, skips the loop and ends in the usage
       message. Index 0 is the program's own name. */
    for (i = 1; arguments != NULL && i < count; ++i) {
        if (wcscmp(arguments[i], L"--full") == 0) {
            options.full_compaction = 1;
        } else if (wcscmp(arguments[i], L"--cancel-after") == 0 && i + 1 < count) {
            launcher.cancel_after = wcstol(arguments[++i], NULL, 10);
        } else if (pack == NULL) {
            pack = utf8_of(arguments[i]);
        }
    }
    if (pack == NULL) {
        fprintf(stderr, "usage: load_library_example PACK [--full] [--cancel-after N]\n");
        return 2;
    }

    /* A bare name goes through the Windows DLL search order, which includes the program's own
       folder. */
    dll = LoadLibraryW(L"trovemend.dll");
    if (dll == NULL) {
        fprintf(stderr, "cannot load trovemend.dll (error %lu)\n", GetLastError());
        return 2;
    }
    version = (version_fn)(void (*)(void))GetProcAddress(dll, "trovemend_version");
    /* The step through void (*)(void), the generic function pointer type, avoids the mismatched
       cast warning some compilers give. */
    code_text = (code_text_fn)(void (*)(void))GetProcAddress(dll, "trovemend_code_text");
    run_create = (run_create_fn)(void (*)(void))GetProcAddress(dll, "trovemend_run_create");
    run_destroy = (run_destroy_fn)(void (*)(void))GetProcAddress(dll, "trovemend_run_destroy");
    launcher.cancel = (cancel_fn)(void (*)(void))GetProcAddress(dll, "trovemend_cancel");
    repair = (repair_fn)(void (*)(void))GetProcAddress(dll, "trovemend_repair");
    /* All six pointers are tested before the first call, so a DLL lacking one of them is refused
       before the pack is touched. */
    if (version == NULL || code_text == NULL || run_create == NULL || run_destroy == NULL ||
        launcher.cancel == NULL || repair == NULL) {
        fprintf(stderr, "trovemend.dll lacks a function of the interface\n");
        return 2;
    }
    if (run_create(&launcher.run) != TROVEMEND_OK) return 1;
    printf("Trovemend %s (trovemend.dll) repairing %s\n", version(), pack);

    /* The log callback stays null from the memset, as this launcher shows no log lines. */
    callbacks.user = &launcher;
    callbacks.status = on_status;
    callbacks.progress = on_progress;
    callbacks.line = on_line;
    callbacks.problem = on_problem;
    outcome = repair(launcher.run, pack, &options, &callbacks, &result);
    /* The casts make the 64-bit values match %llu whatever type the toolchain uses for uint64_t. */
    printf("Outcome: %s; the pack is %llu bytes; %llu problem(s)\n", code_text(outcome),
           (unsigned long long)result.pack_size, (unsigned long long)result.problem_total);
    if (result.message[0] != '\0') printf("%s\n", result.message);
    if (outcome == TROVEMEND_CANCELLED) {
        printf("The repair was cancelled: running it again finishes it.\n");
    }
    /* Any lost paths were already printed during the repair, so only the empty case is left to
       tell. */
    if (launcher.files == 0) printf("Files to download again: none\n");
    /* The order matters: run_destroy is code inside the DLL, so it must be called before
       FreeLibrary can unload it. */
    run_destroy(launcher.run);
    FreeLibrary(dll);
    free(pack);
    /* CommandLineToArgvW returns the array and its strings as one block, which LocalFree releases
       whole. */
    LocalFree(arguments);
    return outcome == TROVEMEND_OK ? 0 : outcome == TROVEMEND_CANCELLED ? 3 : 1;
}
