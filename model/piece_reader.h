// Cutting a run of text into tokens on several threads: the text is read in
// chunks, each chunk cut into pieces where tokens begin, and the pieces
// tokenised by whichever thread takes them next, each thread into a
// vocabulary of its own that it keeps from chunk to chunk. The pieces' Ids
// are then mapped, in text order, to those the builder's vocabulary gives,
// so that the builder receives the very Ids of a reading by one thread. The
// pieces of one chunk are cut apart from the reading thread, which meanwhile
// hands the builder those of the chunk before and then takes pieces too.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "model/encoding.h"
#include "model/thread_pool.h"
#include "model/trie_records.h"

namespace pastiche {

class TModelBuilder;
class TWorkers;

class TPieceReader {
public:
  // Chunks of about pieceBytes a thread, cut on threads threads: up to
  // threads - 1 apart from the calling thread (one at least), and the
  // calling thread between handing the builder one chunk and reading the
  // next.
  TPieceReader(TModelBuilder& builder, TEncoding encoding, int threads, size_t pieceBytes);
  // Waits for a chunk being cut, if any.
  ~TPieceReader();
  TPieceReader(const TPieceReader&) = delete;
  TPieceReader& operator=(const TPieceReader&) = delete;

  // The bytes of text one chunk holds at most.
  size_t ChunkBytes() const { return PieceBytes * MemberState.size(); }

  // The last position p of text[0, size), 0 < p < size, at which a token
  // begins whatever follows; 0 when there is none (one token may run on).
  size_t LastCut(const char* text, size_t size) const;

  // Starts cutting the tokens of text[0, size) (whole tokens, followed by
  // TTokenizer::Padding readable bytes, which must stay until Wait), apart
  // from the calling thread; the chunk before must have been waited for.
  // extraBytes are held besides the builder and the pieces, for their
  // share of the budget.
  void Start(const char* text, size_t size, size_t extraBytes);
  // Waits for the chunk started last, the calling thread cutting pieces of
  // it first; its failure (other than the pieces' lack of room, which the
  // reading from the calling thread alone answers) is thrown here.
  void Wait();
  // Hands the builder the tokens of the oldest chunk waited for, if any.
  void Hand(size_t extraBytes);
  // Start, Wait and Hand at once, after the Wait and Hand of the chunk
  // before.
  void Feed(const char* text, size_t size, size_t extraBytes);

  // Bytes held by the pieces and the threads' vocabularies (those of a
  // chunk being cut: as many as when it was started).
  size_t Bytes() const;

private:
  struct TPiece;
  struct TMember;
  struct TChunk {
    std::vector<std::unique_ptr<TPiece>> Pieces;
    const char* Text = nullptr;
    std::vector<size_t> Begin;
    // The next piece to be taken.
    std::atomic<size_t> Next{0};
    size_t Room = 0;
    size_t HeldAtStart = 0;
    size_t Size = 0;
    // Whether the chunk goes to the builder whole, from the calling thread.
    bool Alone = false;
  };
  // Cuts pieces of the chunk on member's vocabulary while any is left,
  // then looks their words up in the builder's vocabulary.
  void CutPieces(TChunk& chunk, TMember& member) const;
  void CutPiece(TChunk& chunk, size_t k, TMember& member) const;
  // Finds the words new to a piece's thread in the builder's vocabulary,
  // keeping the texts of those it has not met.
  void LookUp(TPiece& piece) const;
  // Cuts the chunk's pieces on the crew, each member then looking its
  // pieces' words up, once released where it waits.
  void Cut(TChunk& chunk, bool waits);
  // Cuts pieces of the chunk on the calling thread too, while any is left,
  // once the chunk before has been handed on.
  void CutOwn(TChunk& chunk);
  // Lets the crew look its words up: the builder's vocabulary will not
  // change until the chunk is waited for.
  void Release();
  // Releases the crew and waits for it, if it is at work.
  void Join();
  // Bytes held by the threads' vocabularies.
  size_t MemberBytes() const;
  // Gives up the pieces for the rest of the reading, and their memory.
  void LeaveAlone();
  // Hands the builder the chunk's text from from on, tokenised on the
  // calling thread; the pieces, if still in use, are given up first.
  void HandAlone(TChunk& chunk, size_t from);

  TModelBuilder& Builder;
  TEncoding Encoding;
  size_t PieceBytes;
  int Members = 1;
  bool CountsIds = false;
  // Whether the chunks go to the builder whole, from the calling thread.
  bool Alone = false;
  std::unique_ptr<TWorkers> Workers;
  // Each crew member's, and last the calling thread's.
  std::vector<std::unique_ptr<TMember>> MemberState;
  TChunk Chunks[2];
  int NextChunk = 0;
  // The chunk being cut on Driver (a kept thread, which costs far less than
  // a new one per chunk), and those cut, in text order.
  TChunk* Cutting = nullptr;
  std::deque<TChunk*> CutChunks;
  TPooledThread Driver;
  std::exception_ptr Failure;
  // Whether the chunks before the one being cut have been handed on, for
  // the crew to look its words up.
  std::mutex Mutex;
  std::condition_variable HandedChanged;
  bool Handed = false;
};

}  // namespace pastiche
