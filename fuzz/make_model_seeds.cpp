// Writes the seed corpus of model_file_fuzzer: small saved models of both
// layouts, both encodings and a few depths, each led by the fuzzer's option
// byte; or, with "pieces", that of piece_file_fuzzer: pieces of the same
// texts, whole and in halves. usage: make_model_seeds DIR [pieces]
#include <cstdio>
#include <fstream>
#include <string>

#include "model/analysis.h"
#include "model/model_file.h"
#include "model/piece_file.h"

using namespace pastiche;

// Each seed goes by way of a plain saved file, which is read back, written again behind its option
// byte and removed, as the text file is in the end. Either mode makes 24 seeds: 2 texts, 6 depths,
// and 2 option bytes or 2 piece counts.
int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 3 && std::string(argv[2]) == "pieces")) {
    std::fprintf(stderr, "usage: make_model_seeds DIR [pieces]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const bool pieces = argc == 3;
  // The first text is ill-formed as UTF-8 from its third byte, so an automatic choice reads it by
  // code page 1250; the second is valid and not all ASCII, so it is read as UTF-8.
  const struct {
    const char* Name;
    const char* Text;
  } texts[] = {
      {"cp1250", "Za\xBF\xF3\xB3\xE6 g\xEA\x9Cl\xB9 ja\x9F\xF1. the cat sat on the mat. the cat ran.\r\n"},
      {"utf8", "Zażółć gęślą jaźń. the cat sat on the mat. the cat ran.\n"},
  };
  int made = 0;
  for (const auto& text : texts) {
    const std::string file = dir + "/" + text.Name + ".txt";
    // The unnamed stream closes at the end of the statement, so the text is whole on disk before
    // it is opened for reading.
    std::ofstream(file, std::ios::binary) << text.Text;
    for (const int depth : {1, 2, 3, 4, 6, 9}) {
      if (pieces) {
        const TInput input{file, false};
        for (const uint32_t count : {1u, 2u}) {
          const std::string saved =
              dir + "/" + text.Name + "-" + std::to_string(depth) + "-of-" + std::to_string(count) + ".piece";
          // Index 0 is the whole text at count 1 and its first half at count 2, followed by up to
          // depth - 1 tokens of look-ahead.
          SavePiece(ReadTextPiece({}, std::span(&input, 1), depth, 0, count, {}), saved);
          std::ifstream in(saved, std::ios::binary);
          const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          // Bit 0 has piece_file_fuzzer reseal the checksums after a mutation.
          std::ofstream(saved + ".a", std::ios::binary) << '\x01' << bytes;
          std::remove(saved.c_str());
          ++made;
        }
        continue;
      }
      TTextModel model;
      // model_file_fuzzer passes over the copy index and the units where TokenSequence is empty.
      model.Settings.KeepTokens = true;
      model.Settings.Threads = 1;
      AnalyzeFile(model, file, std::to_string(depth), nullptr);
      const std::string saved = dir + "/" + text.Name + "-" + std::to_string(depth) + ".model";
      SaveModel(model.Frozen(), saved);
      std::ifstream in(saved, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // 0x01 only reseals the checksums; 0x0E (2 + 4 + 8) leaves them as they are and turns on
      // Backoff, the copy index and a start from Word(1).
      for (const char options : {'\x01', '\x0E'}) {
        std::ofstream(saved + (options == 1 ? ".a" : ".b"), std::ios::binary) << options << bytes;
        ++made;
      }
      std::remove(saved.c_str());
    }
    std::remove(file.c_str());
  }
  std::printf("make_model_seeds: %d seeds in %s\n", made, dir.c_str());
  return 0;
}
