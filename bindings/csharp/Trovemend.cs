// Repairs and checks a Tarnhold content pack through libtrovemend's C interface (P/Invoke).
//
//   using (var run = new Trovemend.Run()) {
//       run.Status += text => Console.WriteLine(text);
//       Trovemend.RepairResult result = run.Repair("Content.vrac", false);
//   }
//
// Run.Cancel() may be called from any thread; the repair then stops at its next safe point and
// the outcome is Outcome.Cancelled. An exception thrown by an event handler cancels the run and
// is thrown again from Repair once the run has stopped. The library is "trovemend": trovemend.dll
// on Windows, libtrovemend.so (found through the system's search path) elsewhere.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;

namespace Trovemend {

public enum Outcome {
    Ok = 0, Cancelled = 1, NotAPack = 2, CannotOpen = 3, Failed = 4, InvalidArgument = 5,
    OutOfMemory = 6, Busy = 7
}

public enum ProblemKind { Mend = 1, Information = 2, Fatal = 3 }

public enum Verdict { NothingToMend = 0, WouldMend = 1, CannotFinish = 2 }

// The stable codes of problems that a launcher acts on (trovemend.h names them all).
public static class ProblemCodes {
    public const uint HashRepaired = 216;
    // A file or directory no directory reached: its Path is its name, the file to download
    // again.
    public const uint OrphanedFileFreed = 214, OrphanedDirectoryFreed = 215;
    public const uint PackNotSupported = 500, PackCannotBeOpened = 501;
}

// One problem: a stable code (ProblemCodes), its kind, the fields it carries (null where it
// carries none) and the text the tool shows.
public sealed class Problem {
    public uint Code;
    public ProblemKind Kind;
    public uint? Phase;
    public ulong? Offset, Length, Count;
    public string Path;
    public string Text;
}

public sealed class RepairResult {
    public Outcome Outcome;
    public ulong PackSize;
    public string Message;
    public List<Problem> Problems = new List<Problem>();
    public ulong[] Counts; // Counts[code]: how many problems of that code
}

public sealed class CheckResult {
    public Outcome Outcome;
    public Verdict Verdict;
    public List<Problem> Problems = new List<Problem>();
    public ulong PackSize;
    public ulong? SizeAfterCompaction;
    public string Message;
}

public sealed class Run : IDisposable {
    const string Library = "trovemend";
    const ulong Absent = ulong.MaxValue;
    const uint PhaseUnknown = uint.MaxValue;

    [StructLayout(LayoutKind.Sequential)]
    struct NativeProblem {
        public uint size, code, kind, phase;
        public ulong offset, length, count;
        public IntPtr path, text;
    }

    [StructLayout(LayoutKind.Sequential)]
    struct NativeOptions {
        public uint size;
        public int full_compaction;
        public uint hash_threads;
    }

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    delegate void TextFn(IntPtr user, IntPtr text);
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    delegate void FractionFn(IntPtr user, double fraction);
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    delegate void FlagFn(IntPtr user, int active);
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    delegate void LineFn(IntPtr user, IntPtr text, int perItem);
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    delegate void ProblemFn(IntPtr user, IntPtr problem);
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    delegate void LogFn(IntPtr user, int level, IntPtr text);
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    delegate int RequestFn(IntPtr user);
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    delegate void NoticeFn(IntPtr user);

    [StructLayout(LayoutKind.Sequential)]
    struct NativeCallbacks {
        public uint size;
        public IntPtr user;
        public TextFn status;
        public FractionFn progress;
        public FlagFn stage;
        public LineFn line;
        public ProblemFn problem;
        public LogFn log;
        public RequestFn pending_request;
        public NoticeFn request_acknowledged;
    }

    [StructLayout(LayoutKind.Sequential)]
    struct NativeResult {
        public uint size;
        public int outcome;
        public ulong pack_size, problem_total;
        public IntPtr message, problem_counts;
        public uint problem_code_count;
    }

    [StructLayout(LayoutKind.Sequential)]
    struct NativeCheckResult {
        public uint size;
        public int outcome, verdict;
        public uint problem_count;
        public IntPtr problems;
        public ulong pack_size, size_after_compaction;
        public IntPtr message;
    }

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    static extern IntPtr trovemend_version();
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    static extern IntPtr trovemend_code_text(int code);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    static extern int trovemend_run_create(out IntPtr run);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    static extern void trovemend_run_destroy(IntPtr run);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    static extern void trovemend_cancel(IntPtr run);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    static extern int trovemend_repair(IntPtr run, byte[] path, ref NativeOptions options,
                                       ref NativeCallbacks callbacks, ref NativeResult result);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    static extern int trovemend_check(IntPtr run, byte[] path, ref NativeOptions options,
                                      ref NativeCallbacks callbacks,
                                      ref NativeCheckResult result);

    IntPtr handle;

    public event Action<string> Status;
    public event Action<double> Progress;
    public event Action<bool> Stage;
    public event Action<string, bool> Line;
    public event Action<Problem> ProblemFound;
    public event Action<int, string> Log;
    // Asked once before compaction; 2 (asked again after a short wait) selects full compaction.
    public Func<int> PendingRequest;

    public static string Version { get { return Utf8(trovemend_version()); } }

    public static string CodeText(Outcome code) { return Utf8(trovemend_code_text((int)code)); }

    public Run() {
        if (trovemend_run_create(out handle) != 0) throw new OutOfMemoryException();
    }

    public void Dispose() {
        if (handle != IntPtr.Zero) trovemend_run_destroy(handle);
        handle = IntPtr.Zero;
    }

    public void Cancel() { trovemend_cancel(handle); }

    public RepairResult Repair(string path, bool fullCompaction, uint hashThreads = 0) {
        var options = Options(fullCompaction, hashThreads);
        var result = new RepairResult();
        Exception failure = null;
        var callbacks = Callbacks(result.Problems, error => { failure = failure ?? error; });
        var native = new NativeResult();
        native.size = (uint)Marshal.SizeOf(typeof(NativeResult));
        trovemend_repair(handle, PathBytes(path), ref options, ref callbacks, ref native);
        if (failure != null) throw failure;
        result.Outcome = (Outcome)native.outcome;
        result.PackSize = native.pack_size;
        result.Message = Utf8(native.message);
        result.Counts = new ulong[native.problem_code_count];
        for (int code = 0; code < native.problem_code_count; ++code) {
            result.Counts[code] = (ulong)Marshal.ReadInt64(native.problem_counts, code * 8);
        }
        return result;
    }

    public CheckResult Check(string path, bool fullCompaction) {
        var options = Options(fullCompaction, 0);
        Exception failure = null;
        var callbacks = Callbacks(new List<Problem>(), error => { failure = failure ?? error; });
        callbacks.line = null;
        callbacks.problem = null;
        var native = new NativeCheckResult();
        native.size = (uint)Marshal.SizeOf(typeof(NativeCheckResult));
        trovemend_check(handle, PathBytes(path), ref options, ref callbacks, ref native);
        if (failure != null) throw failure;
        var result = new CheckResult();
        result.Outcome = (Outcome)native.outcome;
        result.Verdict = (Verdict)native.verdict;
        int stride = Marshal.SizeOf(typeof(NativeProblem));
        for (int i = 0; i < native.problem_count; ++i) {
            result.Problems.Add(ProblemOf(new IntPtr(native.problems.ToInt64() + i * stride)));
        }
        result.PackSize = native.pack_size;
        result.SizeAfterCompaction = native.size_after_compaction == Absent
                                         ? (ulong?)null : native.size_after_compaction;
        result.Message = Utf8(native.message);
        return result;
    }

    static NativeOptions Options(bool fullCompaction, uint hashThreads) {
        var options = new NativeOptions();
        options.size = (uint)Marshal.SizeOf(typeof(NativeOptions));
        options.full_compaction = fullCompaction ? 1 : 0;
        options.hash_threads = hashThreads;
        return options;
    }

    // The delegates are held by the struct the call is given by reference, so they live as long
    // as the call.
    NativeCallbacks Callbacks(List<Problem> problems, Action<Exception> failed) {
        Func<Action, bool> guard = action => {
            try {
                action();
                return true;
            } catch (Exception error) {
                failed(error);
                Cancel();
                return false;
            }
        };
        var callbacks = new NativeCallbacks();
        callbacks.size = (uint)Marshal.SizeOf(typeof(NativeCallbacks));
        callbacks.status = (user, text) => guard(() => { if (Status != null) Status(Utf8(text)); });
        callbacks.progress = (user, fraction) => guard(() => {
            if (Progress != null) Progress(fraction);
        });
        callbacks.stage = (user, active) => guard(() => { if (Stage != null) Stage(active != 0); });
        callbacks.line = (user, text, perItem) => guard(() => {
            if (Line != null) Line(Utf8(text), perItem != 0);
        });
        callbacks.problem = (user, problem) => guard(() => {
            Problem converted = ProblemOf(problem);
            problems.Add(converted);
            if (ProblemFound != null) ProblemFound(converted);
        });
        callbacks.log = (user, level, text) => guard(() => { if (Log != null) Log(level, Utf8(text)); });
        callbacks.pending_request = user => {
            int answer = 0;
            guard(() => { if (PendingRequest != null) answer = PendingRequest(); });
            return answer;
        };
        return callbacks;
    }

    static Problem ProblemOf(IntPtr at) {
        var raw = (NativeProblem)Marshal.PtrToStructure(at, typeof(NativeProblem));
        var problem = new Problem();
        problem.Code = raw.code;
        problem.Kind = (ProblemKind)raw.kind;
        problem.Phase = raw.phase == PhaseUnknown ? (uint?)null : raw.phase;
        problem.Offset = raw.offset == Absent ? (ulong?)null : raw.offset;
        problem.Length = raw.length == Absent ? (ulong?)null : raw.length;
        problem.Count = raw.count == Absent ? (ulong?)null : raw.count;
        problem.Path = raw.path == IntPtr.Zero ? null : Utf8(raw.path);
        problem.Text = Utf8(raw.text);
        return problem;
    }

    static byte[] PathBytes(string path) {
        byte[] text = Encoding.UTF8.GetBytes(path);
        var terminated = new byte[text.Length + 1];
        Array.Copy(text, terminated, text.Length);
        return terminated;
    }

    static string Utf8(IntPtr text) {
        if (text == IntPtr.Zero) return "";
        int length = 0;
        while (Marshal.ReadByte(text, length) != 0) ++length;
        var bytes = new byte[length];
        Marshal.Copy(text, bytes, 0, length);
        return Encoding.UTF8.GetString(bytes);
    }
}

}  // namespace Trovemend
