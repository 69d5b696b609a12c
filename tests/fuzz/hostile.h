// Package files as a forger writes them: a few hundred bytes that unpack to millions of records,
// or a small stream of a gigabyte of zeros. Built from this program's own encoders, with only
// the list that matters swapped for a forged one, so that every other byte reads as it should.
//
// Header-only: it needs talvex_workspace and libzstd, which the testkit does not link.
#pragma once

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "store/workspace_records.h"
#include "workspace/codec.h"
#include "workspace/package_file.h"

namespace talvex::fuzz {

// Magic + one level-1 Zstandard stream of `size` bytes made by repeating `piece`, compressed in
// pieces: the payload is never held.
inline std::string forgedPackage(std::string_view magic, std::string_view head,
                                 std::string_view piece, std::size_t repeats,
                                 std::string_view tail = {}) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 1);
  std::string out(magic);
  std::string chunk(ZSTD_CStreamOutSize(), '\0');
  const auto feed = [&](std::string_view in, ZSTD_EndDirective mode) {
    ZSTD_inBuffer buffer{in.data(), in.size(), 0};
    for (;;) {
      ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx.get(), &o, &buffer, mode);
      if (ZSTD_isError(left)) throw std::runtime_error(ZSTD_getErrorName(left));
      out.append(chunk.data(), o.pos);
      if (mode == ZSTD_e_end ? left == 0 : buffer.pos == buffer.size) return;
    }
  };
  feed(head, ZSTD_e_continue);
  // Pieces of about 1 MiB each.
  std::string block;
  const std::size_t perBlock =
      piece.empty() ? 0 : std::max<std::size_t>(1, (1u << 20) / piece.size());
  for (std::size_t i = 0; i < perBlock; ++i)
    block += piece;
  for (std::size_t done = 0; done < repeats;) {
    const std::size_t n = std::min(perBlock, repeats - done);
    feed(std::string_view(block).substr(0, n * piece.size()), ZSTD_e_continue);
    done += n;
  }
  feed(tail, ZSTD_e_continue);
  feed({}, ZSTD_e_end);
  return out;
}

inline std::string bigEndian32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

inline store::WorkspaceRun forgedRunHead(const std::string& projectId) {
  store::WorkspaceRun r;
  r.eventId = "f0f0f0f0f0f0f0f0f0f0f0f0";
  r.deviceId = "device-00000000f0f0";
  r.projectId = projectId;
  r.checkId = "forged-check";
  r.status = "completed";
  r.startedAt = "2026-12-01T13:00:00+03:00";
  r.completedAt = "2026-12-01T13:05:00+03:00";
  return r;
}

inline store::WorkspaceProject forgedProjectHead(const std::string& projectId) {
  store::WorkspaceProject p;
  p.eventId = "f1f1f1f1f1f1f1f1f1f1f1f1";
  p.deviceId = "device-00000000f0f0";
  p.createdAt = "2026-12-01T10:00:00Z";
  p.project.id = projectId;
  p.project.name = "Подделка";
  p.project.domain = "example.com";
  return p;
}

// A label and a corrections package of check "c1" of `projectId`, as another device writes them.
inline workspace::AnnotationPackage sampleLabel(const std::string& projectId) {
  workspace::AnnotationPackage label;
  label.deviceId = "device-00000000beef";
  label.annotation = {projectId, "c1", "метка", "заметка", 1'700'000'000'000'000'000, "e1"};
  return label;
}

inline store::WorkspaceReportCorrections sampleCorrections(const std::string& projectId) {
  store::WorkspaceReportCorrections corrections;
  corrections.eventId = "correction-x";
  corrections.projectId = projectId;
  corrections.checkId = "c1";
  model::ReportCellCorrection cell;
  cell.phrase = "окна";
  cell.engine = "yandex";
  cell.position = 4;
  cell.status = "found";
  cell.revisionNs = 1'700'000'000'000'000'001;
  cell.eventId = "ev-1";
  corrections.cells.push_back(cell);
  return corrections;
}

// A run package whose results are `count` empty maps.
inline std::string forgedRunOfEmptyResults(const std::string& projectId, std::uint32_t count) {
  std::string head = *workspace::encodeWorkspaceRun(forgedRunHead(projectId));
  // The run ends with its results: "results" and 0x90, the empty list.
  head.pop_back();
  head += '\xdd' + bigEndian32(count);
  return forgedPackage(workspace::kRunMagic, head, "\x80", count);
}

// A project package whose keywords are `count` empty maps.
inline std::string forgedProjectOfEmptyKeywords(const std::string& projectId, std::uint32_t count) {
  const std::string whole = *workspace::encodeWorkspaceProject(forgedProjectHead(projectId));
  const std::string key = "\xa8keywords\x90";
  const std::size_t at = whole.find(key);
  if (at == std::string::npos) throw std::logic_error("no keyword list in the project record");
  const std::string head = whole.substr(0, at + key.size() - 1) + '\xdd' + bigEndian32(count);
  return forgedPackage(workspace::kProjectMagic, head, "\x80", count,
                       whole.substr(at + key.size()));
}

// A package of `bytes` zeros.
inline std::string zeroBomb(std::string_view magic, std::size_t bytes) {
  return forgedPackage(magic, {}, std::string(4096, '\0'), bytes / 4096);
}

}  // namespace talvex::fuzz
