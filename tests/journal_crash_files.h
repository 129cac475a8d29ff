// TCrashFiles: a file layer for the crash tests. Every operation goes to the
// system's own (PosixFiles) on a real folder tree, and the layer remembers
// what a power cut could still take away: per file, the writes and cuts
// made since its last Sync; per folder, the entries created, renamed and
// removed since its last SyncFolder.
//
// Crash(N, Seed) makes the Nth sync (Sync and SyncFolder counted together
// from the start) the moment of a power cut: that sync does not happen, it
// and every later operation fail with EIO (the process is dead). Then
// Materialize(Folder) writes into a fresh folder what the disk could hold
// after the cut, chosen by the seed:
//   - each file: its synced bytes, then each pending write, in order, kept,
//     dropped (its bytes never reach the file: zeros where a later write that
//     is kept extends the file past it, else the file ends shorter), zeroed
//     (the file's size reached the disk, its bytes did not), garbled (its
//     bytes replaced by random ones) or torn (each of the 512-byte sectors it
//     touches kept, dropped or garbled on its own); each pending cut kept or
//     not. A write never damages bytes outside its own range: the disk is
//     taken to write a sector whole or not at all.
//   - each folder: its synced entries, then each pending operation, in order,
//     kept or undone: either a prefix of them is kept (a file system that
//     writes its metadata in order), or each is kept on its own draw (what
//     POSIX promises), an operation on an entry that an undone one made being
//     undone too. A kept rename carries the file's crashed content.
// Seed 0 keeps nothing that was not synced: every pending write dropped,
// every pending folder operation undone (the harshest cut, and the one a
// test can name without drawing). Materialize can be called without a
// crash too: the disk as a cut at that moment could leave it, with seed 0
// unless Crash gave another.
//
// Fail(Kind, N, Error) makes the Nth Write, or the Nth sync, return Error
// (ENOSPC, EIO) without ending the process; a failing write may first write
// some of its bytes, as a short write before a full disk does.
//
// Only what goes through the layer is modelled. Unmodelled() lists what did
// not: operations on paths outside the root, and any difference between the
// tree on disk and what the layer's operations made of it (a file written,
// created or removed behind the layer's back).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/orvanefiles_unit.h"

namespace orvane::testing {

class TCrashFiles final : public TFileLayer {
 public:
  enum class TOperation { Write, Sync };

  // Root: the folder tree that the layer models. What it holds now counts
  // as durable. RealSync false leaves out the system's own fdatasync and
  // fsync (the layer's model says what survives; the system's syncs only
  // cost time).
  explicit TCrashFiles(const std::string& Root, bool RealSync = false) : fRealSync(RealSync) {
    fRoot = Canonical(Root);
    fRootFolder = ScanFolder(fRoot);
  }
  TCrashFiles(const TCrashFiles&) = delete;
  TCrashFiles& operator=(const TCrashFiles&) = delete;

  void Crash(uint64_t N, uint64_t Seed) {
    fCrashAt = N;
    fSeed = Seed;
  }
  // A new process on the same system after a Crash: operations go on, on
  // the folder as the system holds it (a crash of the process alone, when
  // nothing is materialized), and what was pending stays pending until it
  // is synced. Crash can then name a later sync, counted from the start.
  void Revive() {
    fDead = false;
    fCrashAt = 0;
    fFds.clear();
  }
  void Fail(TOperation Kind, uint64_t N, int Error, size_t WrittenFirst = 0) {
    fFailKind = Kind;
    fFailAt = N;
    fFailError = Error;
    fFailWrittenFirst = WrittenFirst;
  }

  bool Dead() const { return fDead; }
  bool Failed() const { return fFailedOnce; }
  uint64_t Syncs() const { return fSyncs; }
  uint64_t Writes() const { return fWrites; }
  std::vector<std::string> Unmodelled() const {
    std::vector<std::string> found = fUnmodelled;
    CompareWithDisk(fRootFolder, fRoot, found);
    return found;
  }
  // The file or folder of the operation that Fail made fail, and of the
  // sync that Crash made the cut (empty: none yet).
  const std::string& FailedPath() const { return fFailedPath; }
  const std::string& CrashedPath() const { return fCrashedPath; }

  // Writes the disk after a cut into Folder (created; must not exist).
  // Returns the choices made, one line each, for a failure's message.
  std::string Materialize(const std::string& Folder) {
    std::mt19937_64 random(fSeed * 0x9E3779B97F4A7C15ull + fCrashAt);
    std::ostringstream log;
    if (fSeed == 0) log << "only what was synced\n";
    std::filesystem::create_directories(Folder);
    std::map<int, std::string> contents;
    MaterializeFolder(fRootFolder, Folder, random, log, contents);
    return log.str();
  }

  // --- TFileLayer ---
  int CreateTemp(std::string& Template, mode_t Mode, int& Fd) override {
    Fd = -1;
    if (fDead) return EIO;
    const int result = PosixFiles().CreateTemp(Template, Mode, Fd);
    if (result != 0) return result;
    const auto place = Place(Template, "CreateTemp");
    int file = -1;
    if (place) {
      file = NewFile(std::string(), Mode);
      FolderOp(place->first, TFolderOp{TFolderOp::Create, place->second, {}, TEntry{false, file}});
      fFolders[place->first].Live[place->second] = TEntry{false, file};
    }
    fFds[Fd] = TOpen{file, false, Template};
    return 0;
  }

  int OpenAppend(const std::string& Path, int& Fd) override {
    Fd = -1;
    if (fDead) return EIO;
    const int result = PosixFiles().OpenAppend(Path, Fd);
    if (result != 0) return result;
    int file = -1;
    if (const auto place = Place(Path, "OpenAppend")) {
      TFolder& folder = fFolders[place->first];
      const auto it = folder.Live.find(place->second);
      if (it != folder.Live.end() && !it->second.IsFolder) {
        file = it->second.Id;
      } else {
        // A file the layer did not make: taken as durable as it is.
        fUnmodelled.push_back("OpenAppend of a file made behind the layer: " + Path);
        file = NewFile(ReadWhole(Path), 0660);
        fFiles[file].Synced = fFiles[file].Live;
        folder.Live[place->second] = folder.Durable[place->second] = TEntry{false, file};
      }
    }
    fFds[Fd] = TOpen{file, true, Path};
    return 0;
  }

  int Write(int Fd, const void* Data, size_t Bytes) override {
    ++fWrites;
    if (fDead) return EIO;
    const auto open = fFds.find(Fd);
    const uint64_t before = Offset(Fd, open != fFds.end() && open->second.Append);
    int result = 0;
    if (fFailKind == TOperation::Write && fWrites == fFailAt) {
      fFailedOnce = true;
      const size_t first = std::min(Bytes, fFailWrittenFirst);
      if (first > 0) PosixFiles().Write(Fd, Data, first);
      result = fFailError;
    } else {
      result = PosixFiles().Write(Fd, Data, Bytes);
    }
    if (open == fFds.end()) fUnmodelled.push_back("Write to a descriptor the layer did not open");
    if (fFailedOnce && fFailedPath.empty()) fFailedPath = open == fFds.end() ? "?" : open->second.Path;
    if (open == fFds.end() || open->second.File < 0) return result;
    const uint64_t after = Offset(Fd, open->second.Append);
    if (after > before) {
      TFile& file = fFiles[open->second.File];
      TPending write{TPending::Write, before,
                     std::string(static_cast<const char*>(Data), static_cast<size_t>(after - before))};
      Apply(file.Live, write);
      file.Pending.push_back(std::move(write));
    }
    return result;
  }

  int Sync(int Fd) override {
    const auto open = fFds.find(Fd);
    if (const int stop = CountSync(open == fFds.end() ? "?" : open->second.Path)) return stop;
    if (fRealSync)
      if (const int result = PosixFiles().Sync(Fd)) return result;
    if (open != fFds.end() && open->second.File >= 0) {
      TFile& file = fFiles[open->second.File];
      file.Synced = file.Live;
      file.Pending.clear();
    }
    return 0;
  }

  int Truncate(int Fd, uint64_t Bytes) override {
    if (fDead) return EIO;
    const int result = PosixFiles().Truncate(Fd, Bytes);
    if (result != 0) return result;
    const auto open = fFds.find(Fd);
    if (open != fFds.end() && open->second.File >= 0) {
      TFile& file = fFiles[open->second.File];
      TPending cut{TPending::Cut, Bytes, {}};
      Apply(file.Live, cut);
      file.Pending.push_back(std::move(cut));
    }
    return 0;
  }

  int Close(int Fd) override {
    const int result = PosixFiles().Close(Fd);  // the descriptor is released either way
    fFds.erase(Fd);
    return fDead ? EIO : result;
  }

  int Rename(const std::string& From, const std::string& To) override {
    if (fDead) return EIO;
    const auto from = Place(From, "Rename");
    const auto to = Place(To, "Rename");
    const int result = PosixFiles().Rename(From, To);
    if (result != 0 || !from || !to) return result;
    if (from->first != to->first) {
      fUnmodelled.push_back("Rename between folders: " + From + " -> " + To);
      return result;
    }
    TFolder& folder = fFolders[from->first];
    const auto it = folder.Live.find(from->second);
    if (it == folder.Live.end()) {
      fUnmodelled.push_back("Rename of a file made behind the layer: " + From);
      return result;
    }
    const TEntry entry = it->second;
    folder.Live.erase(it);
    folder.Live[to->second] = entry;
    FolderOp(from->first, TFolderOp{TFolderOp::Rename, from->second, to->second, entry});
    return 0;
  }

  int Unlink(const std::string& Path) override {
    if (fDead) return EIO;
    const auto place = Place(Path, "Unlink");
    const int result = PosixFiles().Unlink(Path);
    if (result != 0 || !place) return result;
    TFolder& folder = fFolders[place->first];
    const auto it = folder.Live.find(place->second);
    if (it == folder.Live.end()) {
      fUnmodelled.push_back("Unlink of a file made behind the layer: " + Path);
      return result;
    }
    const TEntry entry = it->second;
    folder.Live.erase(it);
    FolderOp(place->first, TFolderOp{TFolderOp::Unlink, place->second, {}, entry});
    return 0;
  }

  int MakeFolder(const std::string& Path, mode_t Mode) override {
    if (fDead) return EIO;
    const int result = PosixFiles().MakeFolder(Path, Mode);
    if (result != 0) return result;
    const auto place = Place(Path, "MakeFolder");
    if (!place) return 0;
    TFolder& parent = fFolders[place->first];
    if (parent.Live.count(place->second)) return 0;  // there already
    const int id = static_cast<int>(fFolders.size());
    fFolders.push_back(TFolder{});
    fFolders[id].Mode = Mode;
    fFolderIds[Canonical(Path)] = id;
    fFolders[place->first].Live[place->second] = TEntry{true, id};
    FolderOp(place->first, TFolderOp{TFolderOp::Create, place->second, {}, TEntry{true, id}});
    return 0;
  }

  int SyncFolder(const std::string& Folder) override {
    if (const int stop = CountSync(Folder)) return stop;
    if (fRealSync)
      if (const int result = PosixFiles().SyncFolder(Folder)) return result;
    const auto id = fFolderIds.find(Canonical(Folder));
    if (id == fFolderIds.end()) {
      fUnmodelled.push_back("SyncFolder of a folder the layer does not model: " + Folder);
      return 0;
    }
    TFolder& folder = fFolders[id->second];
    folder.Durable = folder.Live;
    folder.Pending.clear();
    return 0;
  }

 private:
  struct TPending {
    enum TKind { Write, Cut } Kind;
    uint64_t Offset;  // of a write; the new size for a cut
    std::string Bytes;
  };
  struct TFile {
    std::string Synced;  // what the disk holds for sure
    std::string Live;    // what the system holds now
    std::vector<TPending> Pending;
    mode_t Mode = 0660;
  };
  struct TEntry {
    bool IsFolder = false;
    int Id = -1;
    bool operator==(const TEntry&) const = default;
  };
  struct TFolderOp {
    enum TKind { Create, Rename, Unlink } Kind;
    std::string Name, To;
    TEntry Entry;
  };
  struct TFolder {
    std::map<std::string, TEntry> Durable, Live;
    std::vector<TFolderOp> Pending;
    mode_t Mode = 0770;
  };
  struct TOpen {
    int File = -1;  // -1: a file the layer does not model
    bool Append = false;
    std::string Path;  // as opened
  };

  static std::string Canonical(const std::string& Path) {
    std::string p = Path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty()) p = ".";
    return std::filesystem::weakly_canonical(std::filesystem::absolute(p)).string();
  }

  static std::string ReadWhole(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static void Apply(std::string& Content, const TPending& Op) {
    if (Op.Kind == TPending::Cut) {
      Content.resize(Op.Offset);
      return;
    }
    if (Content.size() < Op.Offset + Op.Bytes.size()) Content.resize(Op.Offset + Op.Bytes.size());
    Content.replace(Op.Offset, Op.Bytes.size(), Op.Bytes);
  }

  int NewFile(std::string Content, mode_t Mode) {
    fFiles.push_back(TFile{});
    fFiles.back().Live = std::move(Content);
    fFiles.back().Mode = Mode;
    return static_cast<int>(fFiles.size()) - 1;
  }

  int ScanFolder(const std::string& Path) {
    const int id = static_cast<int>(fFolders.size());
    fFolders.push_back(TFolder{});
    fFolderIds[Path] = id;
    struct stat st {};
    if (::stat(Path.c_str(), &st) == 0) fFolders[id].Mode = st.st_mode & 07777;
    for (const auto& e : std::filesystem::directory_iterator(Path)) {
      const std::string name = e.path().filename().string();
      TEntry entry;
      if (e.is_directory()) {
        entry = TEntry{true, ScanFolder(Canonical(e.path().string()))};
      } else {
        struct stat fst {};
        ::stat(e.path().c_str(), &fst);
        const int file = NewFile(ReadWhole(e.path().string()), fst.st_mode & 07777);
        fFiles[file].Synced = fFiles[file].Live;
        entry = TEntry{false, file};
      }
      fFolders[id].Durable[name] = fFolders[id].Live[name] = entry;
    }
    return id;
  }

  // The modelled folder and the name of Path; none (and noted) outside the
  // root or in a folder made behind the layer.
  std::optional<std::pair<int, std::string>> Place(const std::string& Path, const char* What) {
    std::string p = Path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    const auto id = fFolderIds.find(Canonical(parent));
    if (id == fFolderIds.end()) {
      fUnmodelled.push_back(std::string(What) + " outside the modelled folders: " + Path);
      return std::nullopt;
    }
    return std::make_pair(id->second, name);
  }

  void FolderOp(int Folder, TFolderOp Op) { fFolders[Folder].Pending.push_back(std::move(Op)); }

  static uint64_t Offset(int Fd, bool Append) {
    if (Append) {
      struct stat st {};
      return ::fstat(Fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }
    const off_t at = ::lseek(Fd, 0, SEEK_CUR);
    return at < 0 ? 0 : static_cast<uint64_t>(at);
  }

  // 0 to go on; else the errno the sync returns.
  int CountSync(const std::string& Path) {
    ++fSyncs;
    if (fDead) return EIO;
    if (fSyncs == fCrashAt) {
      fDead = true;
      fCrashedPath = Path;
      return EIO;
    }
    if (fFailKind == TOperation::Sync && fSyncs == fFailAt) {
      fFailedOnce = true;
      fFailedPath = Path;
      return fFailError;
    }
    return 0;
  }

  static void Garble(std::string& Content, uint64_t From, uint64_t To, std::mt19937_64& Random) {
    if (Content.size() < To) Content.resize(To);
    for (uint64_t i = From; i < To; ++i) Content[i] = static_cast<char>(Random() & 0xFF);
  }

  std::string Crashed(int Id, std::mt19937_64& Random, std::ostringstream& Log) {
    const TFile& file = fFiles[Id];
    std::string content = file.Synced;
    Log << " file " << Id << ": " << content.size() << " synced bytes";
    for (const TPending& op : file.Pending) {
      if (fSeed == 0) {
        Log << ", " << (op.Kind == TPending::Cut ? "cut" : "write") << " dropped";
        continue;
      }
      if (op.Kind == TPending::Cut) {
        const bool kept = Random() % 2 == 0;
        Log << ", cut to " << op.Offset << (kept ? " kept" : " undone");
        if (kept) content.resize(op.Offset);
        continue;
      }
      const uint64_t from = op.Offset, to = op.Offset + op.Bytes.size();
      const unsigned fate = Random() % 20;
      Log << ", write " << from << "+" << op.Bytes.size();
      if (fate < 8) {
        Log << " kept";
        Apply(content, op);
      } else if (fate < 12) {
        Log << " dropped";
      } else if (fate < 14) {
        Log << " zeroed";
        if (content.size() < to) content.resize(to);
      } else if (fate < 17) {
        Log << " garbled";
        Garble(content, from, to, Random);
      } else {
        Log << " torn:";
        for (uint64_t at = from; at < to;) {
          const uint64_t end = std::min(to, (at / 512 + 1) * 512);
          const unsigned piece = Random() % 3;
          Log << "kdg"[piece];
          if (piece == 0) {
            if (content.size() < end) content.resize(end);
            content.replace(at, end - at, op.Bytes, at - from, end - at);
          } else if (piece == 2) {
            Garble(content, at, end, Random);
          }
          at = end;
        }
      }
    }
    Log << " -> " << content.size() << "\n";
    return content;
  }

  void MaterializeFolder(int Id, const std::string& Path, std::mt19937_64& Random, std::ostringstream& Log,
                         std::map<int, std::string>& Contents) {
    const TFolder& folder = fFolders[Id];
    std::map<std::string, TEntry> entries = folder.Durable;
    if (!folder.Pending.empty()) {
      const bool inOrder = fSeed == 0 || Random() % 2 == 0;
      const size_t prefix = fSeed == 0 ? 0 : Random() % (folder.Pending.size() + 1);
      Log << Path << ": " << folder.Pending.size() << " pending, "
          << (inOrder ? "a prefix of " + std::to_string(prefix) : std::string("each on its own")) << ":";
      for (size_t i = 0; i < folder.Pending.size(); ++i) {
        const TFolderOp& op = folder.Pending[i];
        const bool keep = inOrder ? i < prefix : Random() % 2 == 0;
        bool kept = false;
        if (keep) {
          const auto it = entries.find(op.Name);
          switch (op.Kind) {
            case TFolderOp::Create:
              if (it == entries.end()) entries[op.Name] = op.Entry, kept = true;
              break;
            case TFolderOp::Rename:
              if (it != entries.end() && it->second == op.Entry) {
                entries.erase(it);
                entries[op.To] = op.Entry;
                kept = true;
              }
              break;
            case TFolderOp::Unlink:
              if (it != entries.end() && it->second == op.Entry) entries.erase(it), kept = true;
              break;
          }
        }
        Log << " "
            << (op.Kind == TFolderOp::Create   ? "create "
                : op.Kind == TFolderOp::Rename ? "rename "
                                               : "unlink ")
            << op.Name << (op.Kind == TFolderOp::Rename ? "->" + op.To : std::string())
            << (kept ? " kept" : " undone") << ";";
      }
      Log << "\n";
    }
    for (const auto& [name, entry] : entries) {
      const std::string path = Path + "/" + name;
      if (entry.IsFolder) {
        std::filesystem::create_directory(path);
        std::filesystem::permissions(path, std::filesystem::perms(fFolders[entry.Id].Mode & 07777));
        MaterializeFolder(entry.Id, path, Random, Log, Contents);
        continue;
      }
      auto content = Contents.find(entry.Id);
      if (content == Contents.end()) {
        Log << path << ":";
        content = Contents.emplace(entry.Id, Crashed(entry.Id, Random, Log)).first;
      }
      std::ofstream(path, std::ios::binary) << content->second;
      std::filesystem::permissions(path, std::filesystem::perms(fFiles[entry.Id].Mode & 07777));
    }
  }

  // Notes every difference between the folder on disk and the layer's own
  // picture of it.
  void CompareWithDisk(int Id, const std::string& Path, std::vector<std::string>& Found) const {
    const TFolder& folder = fFolders[Id];
    std::map<std::string, bool> onDisk;
    for (const auto& e : std::filesystem::directory_iterator(Path))
      onDisk[e.path().filename().string()] = e.is_directory();
    for (const auto& [name, isFolder] : onDisk)
      if (!folder.Live.count(name)) Found.push_back("made behind the layer: " + Path + "/" + name);
    for (const auto& [name, entry] : folder.Live) {
      const std::string path = Path + "/" + name;
      const auto disk = onDisk.find(name);
      if (disk == onDisk.end()) {
        Found.push_back("removed behind the layer: " + path);
      } else if (entry.IsFolder) {
        CompareWithDisk(entry.Id, path, Found);
      } else if (ReadWhole(path) != fFiles[entry.Id].Live) {
        Found.push_back("written behind the layer: " + path);
      }
    }
  }

  std::string fRoot;
  int fRootFolder = 0;
  bool fRealSync = false;
  std::vector<TFile> fFiles;
  std::vector<TFolder> fFolders;
  std::map<std::string, int> fFolderIds;  // canonical path -> folder
  std::map<int, TOpen> fFds;
  std::vector<std::string> fUnmodelled;
  uint64_t fSyncs = 0, fWrites = 0;
  uint64_t fCrashAt = 0, fSeed = 0;
  bool fDead = false;
  std::optional<TOperation> fFailKind;
  uint64_t fFailAt = 0;
  int fFailError = 0;
  size_t fFailWrittenFirst = 0;
  bool fFailedOnce = false;
  std::string fFailedPath;
  std::string fCrashedPath;
};

}  // namespace orvane::testing
