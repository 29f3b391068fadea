// A console launcher over the C# class: repairs the pack, shows status lines and progress,
// lists the problems and the files to download again, and cancels on request.
//
//   mono launcher.exe PACK [--full] [--cancel-after N] [--dump FILE]
//
// --cancel-after N cancels from a second thread once N progress calls were seen (the run
// waits in that call until the cancel is made). --dump writes the problems and the result in
// the form the binding tests compare between languages. Exit code: 0 repaired, 3 cancelled,
// 1 otherwise.
using System;
using System.IO;
using System.Text;
using System.Threading;

static class Launcher {
    static int Main(string[] args) {
        string pack = null, dump = null;
        bool full = false;
        int cancelAfter = -1;
        for (int i = 0; i < args.Length; ++i) {
            if (args[i] == "--full") full = true;
            else if (args[i] == "--cancel-after" && i + 1 < args.Length) cancelAfter = int.Parse(args[++i]);
            else if (args[i] == "--dump" && i + 1 < args.Length) dump = args[++i];
            else pack = args[i];
        }
        if (pack == null) {
            Console.Error.WriteLine("usage: launcher.exe PACK [--full] [--cancel-after N] [--dump FILE]");
            return 2;
        }
        using (var run = new Trovemend.Run()) {
            int calls = 0;
            Action counted = () => {
                if (++calls != cancelAfter) return;
                Console.WriteLine("[cancel] asking the repair to stop");
                // Cancelled from another thread, as a launcher's window would.
                var canceller = new Thread(() => run.Cancel());
                canceller.Start();
                canceller.Join();
            };
            run.Status += text => { Console.WriteLine("[status] " + text); counted(); };
            run.Progress += fraction => {
                Console.WriteLine("[progress] " + (fraction * 100).ToString("0.0",
                                  System.Globalization.CultureInfo.InvariantCulture) + "%");
                counted();
            };
            run.Line += (text, perItem) => { Console.WriteLine("[line] " + text); counted(); };
            run.Log += (level, text) => { Console.WriteLine("[log " + level + "] " + text); };

            Console.WriteLine("Trovemend " + Trovemend.Run.Version + " repairing " + pack);
            Trovemend.RepairResult result = run.Repair(pack, full);
            Console.WriteLine("Outcome: " + Trovemend.Run.CodeText(result.Outcome) + "; the pack is " +
                              result.PackSize + " bytes; " + result.Problems.Count + " problem(s)");
            if (result.Message.Length > 0) Console.WriteLine(result.Message);
            if (result.Outcome == Trovemend.Outcome.Cancelled)
                Console.WriteLine("The repair was cancelled: running it again finishes it.");
            // The files and directories the repair had to free, told by their codes.
            var files = result.Problems.FindAll(problem => problem.Path != null &&
                (problem.Code == Trovemend.ProblemCodes.OrphanedFileFreed ||
                 problem.Code == Trovemend.ProblemCodes.OrphanedDirectoryFreed));
            Console.WriteLine("Files to download again:" + (files.Count == 0 ? " none" : ""));
            foreach (var problem in files) Console.WriteLine("  " + problem.Path);
            if (dump != null) File.WriteAllText(dump, Dump(result), new UTF8Encoding(false));
            return result.Outcome == Trovemend.Outcome.Ok ? 0
                 : result.Outcome == Trovemend.Outcome.Cancelled ? 3 : 1;
        }
    }

    static string Number(ulong? value) { return value.HasValue ? value.Value.ToString() : "-"; }

    static string Dump(Trovemend.RepairResult result) {
        var text = new StringBuilder();
        foreach (var p in result.Problems) {
            text.Append("problem " + p.Code + " " + (int)p.Kind + " " +
                        (p.Phase.HasValue ? p.Phase.Value.ToString() : "-") + " " + Number(p.Offset) +
                        " " + Number(p.Length) + " " + Number(p.Count) + " " + (p.Path ?? "-") + " " +
                        p.Text + "\n");
        }
        text.Append("outcome " + (int)result.Outcome + " size " + result.PackSize + " problems " +
                    result.Problems.Count + "\n");
        text.Append("counts");
        foreach (ulong count in result.Counts) text.Append(" " + count);
        text.Append("\nmessage " + result.Message + "\n");
        return text.ToString();
    }
}
