// Pieces of a text read apart with pastiche-cli --piece and merged with
// --merge: the model of the whole, and the refusals that name the piece at
// fault.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_runner.h"

namespace pastiche {
namespace {

using pastiche::testing::TRun;
using PiecesCliTest = pastiche::testing::TCliTest;

// Checks that a text read in numbered pieces and merged gives the model of the text read whole,
// and that a wrong set of pieces is refused with the piece or option at fault. Both tests write
// this text to the fixture's directory, save pieces with --piece K/N and pass their paths to
// --merge, so each piece must be saved before the run that merges it. With --partial, neighbouring
// pieces become one larger piece that can be merged again. The text mixes line breaks, multi-byte
// letters and repeats: i = 0 gives "a dog, ran to 0 END ", i = 1 gives "the cat sat on 1 żółw."
// and a CR LF.
std::string Text() {
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += std::string(i % 3 ? "the cat" : "a dog") + (i % 5 ? " sat on " : ", ran to ") + std::to_string(i % 7) +
            (i % 4 ? " żółw.\r\n" : " END ");
  return text;
}

TEST_F(PiecesCliTest, MergedPiecesGenerateAsTheWholeText) {
  const std::string file = Dir.Write("in.txt", Text());
  // The fixed seed makes the two outputs comparable byte for byte. --max-copy needs the text's
  // token sequence, so it also shows that merging puts that sequence back together.
  const std::vector<std::string> generation = {"--stats", "-n", "200", "-s", "9", "--max-copy", "40"};
  // Depths 2 and 5 use the node layout of the model, 9 the edge layout, so both ways of merging
  // are run.
  for (const char* depth : {"2", "5", "9"}) {
    SCOPED_TRACE(depth);
    std::vector<std::string> pieces;
    for (int k = 1; k <= 5; ++k) {
      pieces.push_back((Dir.Path / ("p" + std::to_string(k))).string());
      const TRun read = Run({file, "-d", depth, "--piece", std::to_string(k) + "/5", "--save", pieces.back()});
      // A piece that was not saved would only show up later as a confusing merge failure, so the
      // test stops here.
      ASSERT_EQ(read.Status, 0) << read.Err;
      EXPECT_EQ(read.Out, "");
    }
    // Two runs of pieces joined, then merged with the rest.
    const std::string front = (Dir.Path / "front").string(), back = (Dir.Path / "back").string();
    // Pieces 1 and 2 become one, 3 and 4 another, and piece 5 stays single, so the last merge
    // takes joined and plain pieces together, still in the order of the text.
    ASSERT_EQ(Run({"--merge", pieces[0], pieces[1], "--partial", "--save", front}).Status, 0);
    ASSERT_EQ(Run({"--merge", pieces[2], pieces[3], "--partial", "--save", back}).Status, 0);
    std::vector<std::string> whole = {file, "-d", depth};
    std::vector<std::string> merged = {"--merge", front, back, pieces[4]};
    whole.insert(whole.end(), generation.begin(), generation.end());
    merged.insert(merged.end(), generation.begin(), generation.end());
    const TRun expected = Run(whole), got = Run(merged);
    ASSERT_EQ(got.Status, 0) << got.Err;
    EXPECT_EQ(got.Out, expected.Out);
    // The merged model saved is the model saved from the text.
    const std::string model = (Dir.Path / "merged.model").string();
    // This merge saves without generating, so the comparison below reads the model back from disk.
    ASSERT_EQ(Run({"--merge", front, back, pieces[4], "--save", model}).Status, 0);
    EXPECT_EQ(Run({"--model", model, "--stats", "-n", "200", "-s", "9"}).Out,
              Run({file, "-d", depth, "--stats", "-n", "200", "-s", "9"}).Out);
  }
}

TEST_F(PiecesCliTest, RefusalsNameWhatIsWrong) {
  const std::string file = Dir.Write("in.txt", Text());
  // Saves one piece of the file under the given name and returns its path, so that the cases can
  // both pass it and expect it in a message.
  const auto piece = [&](const std::string& name, const std::string& depth, const std::string& which) {
    const std::string path = (Dir.Path / name).string();
    EXPECT_EQ(Run({file, "-d", depth, "--piece", which, "--save", path}).Status, 0);
    return path;
  };
  const std::string p1 = piece("p1", "3", "1/3"), p2 = piece("p2", "3", "2/3"), p3 = piece("p3", "3", "3/3");
  // Each odd piece differs from p2 in one respect: deeper is also 2/3 but at depth 4, oftwo is at
  // depth 3 but one of two. The refusal can then come only from that difference.
  const std::string deeper = piece("deeper", "4", "2/3"), ofTwo = piece("oftwo", "3", "2/2");
  const std::string other = (Dir.Path / "other").string();
  // The same number, count and depth as p2, but cut from a text four bytes longer, so only the
  // text itself tells the two apart.
  ASSERT_EQ(Run({Dir.Write("other.txt", Text() + "more"), "-d", "3", "--piece", "2/3", "--save", other}).Status, 0);
  const std::string model = (Dir.Path / "m").string();
  ASSERT_EQ(Run({file, "-d", "3", "--save", model}).Status, 0);
  const std::string hint = "\nRun with --help for more information.\n";
  // Status 1 goes with files that do not fit together and has no hint; status 2 goes with options
  // that do not fit and ends in the hint. Where one set could be described in two ways the
  // expected message fixes the choice: p2, p1, p3 is reported as out of order, not as lacking
  // piece 1.
  struct TCase {
    std::vector<std::string> Args;
    int Status;
    std::string Err;
  } const cases[] = {
      {{"--merge", p1, p3, "-n", "5"}, 1, "pastiche-cli: --merge: piece 2 of 3 is missing.\n"},
      {{"--merge", p1, p2, "-n", "5"}, 1, "pastiche-cli: --merge: piece 3 of 3 is missing.\n"},
      {{"--merge", p1, p2, p2, p3, "-n", "5"}, 1, "pastiche-cli: " + p2 + ": piece 2 of 3 is given twice.\n"},
      {{"--merge", p2, p1, p3, "-n", "5"},
       1,
       "pastiche-cli: " + p1 + ": is given after piece 2 of 3: give the pieces in the order of the text.\n"},
      {{"--merge", p1, deeper, p3, "-n", "5"},
       1,
       "pastiche-cli: " + deeper + ": was read at depth 4, not at depth 3 as piece 1 of 3 was.\n"},
      {{"--merge", p1, ofTwo, "-n", "5"},
       1,
       "pastiche-cli: " + ofTwo + ": is one of 2 pieces, not of 3 as piece 1 of 3 is.\n"},
      {{"--merge", p1, other, p3, "-n", "5"},
       1,
       "pastiche-cli: " + other +
           ": is a piece of another text than piece 1 of 3 (or of its files, changed or copied since)\n"},
      {{"--merge", p1, model, "-n", "5"}, 1, "pastiche-cli: " + model + ": is a saved model, not a piece of a text.\n"},
      {{"--merge", p1, file, "-n", "5"},
       1,
       "pastiche-cli: " + file + ": not a piece of a text saved by pastiche-cli --piece.\n"},
      {{"--merge", p1, p2, p3, "-d", "4", "-n", "5"}, 2, "pastiche-cli: --depth: the pieces' depth is 3" + hint},
      {{"--merge", p1, p2, p3, "--encoding", "utf-8", "-n", "5"},
       2,
       "pastiche-cli: --encoding: pieces keep the way their text was read" + hint},
      {{"--merge", "-", "-n", "5"},
       2,
       "pastiche-cli: --merge: a piece is a file saved with --piece, not standard input" + hint},
      {{"--merge", p1, p2, "--partial", "-n", "5"},
       2,
       "pastiche-cli: --partial: a piece is not generated from; merge the pieces with --merge first" + hint},
      {{"--merge", p1, p2, "--partial"}, 2, "pastiche-cli: --partial: the piece is saved with --save PIECE" + hint},
      {{file, "-d", "3", "--partial", "--save", p1}, 2, "pastiche-cli: --partial: it is a way of --merge" + hint},
      {{file, "-d", "3", "--piece", "1/3"}, 2, "pastiche-cli: --piece: the piece is saved with --save PIECE" + hint},
      {{file, "-d", "3", "--piece", "1/3", "--stats", "--save", p1},
       2,
       "pastiche-cli: --piece: a piece is not generated from; merge the pieces with --merge first" + hint},
      {{file, "-d", "3", "--piece", "4/3", "--save", p1},
       2,
       "pastiche-cli: --piece must be I/N, piece I of N, with 1 <= I <= N <= 1000000" + hint},
      {{file, "-d", "3", "--piece", "3", "--save", p1},
       2,
       "pastiche-cli: --piece must be I/N, piece I of N, with 1 <= I <= N <= 1000000" + hint},
      {{"--model", model, "--piece", "1/2", "--save", p1},
       2,
       "pastiche-cli: --piece: a piece is read from FILE, not from a saved model" + hint},
  };
  for (const TCase& c : cases) {
    // Each case has at least two arguments, which Args[1] relies on.
    SCOPED_TRACE(c.Args[1] + " " + c.Args.back());
    const TRun run = Run(c.Args);
    EXPECT_EQ(run.Status, c.Status);
    EXPECT_EQ(run.Err, c.Err);
    EXPECT_EQ(run.Out, "");
  }
  // A piece of standard input is refused: its size is not known ahead.
  const TRun stream = RunShell({"-", "-d", "3", "--piece", "1/2", "--save", p1}, "<" + file);
  // The options are well formed and the input is what cannot be used, hence status 1 and no hint.
  EXPECT_EQ(stream.Status, 1);
  EXPECT_EQ(stream.Err,
            "pastiche-cli: standard input: A piece is cut from files whose size is known, not from a stream.\n");
}

}  // namespace
}  // namespace pastiche
