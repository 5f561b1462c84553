/*
 * Turns the lines, arcs, circles and polylines of a drawing into numbered G-code blocks, joined
 * into contours by their nearest ends. ScriviProgrammaPrincipale checks the parameters and hands
 * over to Conversion, which copies the live entities into a work list, filters and rotates it,
 * links its elements into a chain, drops repeats and writes the chain through ScriviBlocchiISO.
 * The writing functions share one ContestoScrittura, which holds the block number, the last tool
 * position, the contour flag and a failed flag that stops later output. The target file is
 * replaced only when no step has failed.
 */
#include "iso_program.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "entity_geometry.h"
#include "file_replace.h"
#include "nearest_ends.h"

namespace durvane {

// BuildWorkList copies an entity's bytes from a buffer of kMaxEntityData into this array, so the
// array must not be the smaller of the two.
static_assert(sizeof(ElementoCatena::data) >= kMaxEntityData);

namespace {

// The conversion offset alone.
BlockPlacement Shift(double tx, double ty) {
  BlockPlacement p;
  p.e = tx;
  p.f = ty;
  return p;
}

// Signature builds its bound on the same 1e-9. Widening the tolerance here alone would let
// identical elements fall outside the searched range and stay in the program.
bool Near(double a, double b) { return std::fabs(a - b) <= 1e-9; }

const char* KindMessage(uint16_t kind) {
  switch (kind) {
    case ENT_POINT:
      return "ENT_POINT";
    case ENT_SOLID:
      return "ENT_SOLID";
    case ENT_TEXT:
      return "ENT_TEXT";
    case ENT_INSERT:
      return "ENT_INSERT";
    case ENT_DIMENSION:
      return "ENT_DIMENSION";
    case ENT_ELLIPSE:
      return "ENT_ELLIPSE";
    default:
      return "ENT_OTHER";
  }
}

void Count(ContestoScrittura& ctx, const char* message, uint32_t n = 1) {
  if (ctx.report) (*ctx.report)[message] += n;
}

// Writes text, each LF stored as CR LF.
void Emit(ContestoScrittura& ctx, const std::string& text) {
  // failed is never cleared here, so after the first error the callers can go on without checking:
  // their text is simply not written, and Run refuses the file at the end.
  if (ctx.failed || !ctx.file) return;
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    if (ch == '\n') out += '\r';
    out += ch;
  }
  if (std::fwrite(out.data(), 1, out.size(), ctx.file) != out.size()) ctx.failed = true;
}

// A number with the given decimals in the C locale; "-0.000" is written as "0.000".
std::string Number(ContestoScrittura& ctx, double value, int decimals) {
  if (!std::isfinite(value)) {
    // A finite drawing coordinate moved by the offset or a block can leave the doubles.
    ctx.notFinite = true;
    ctx.failed = true;
    return "0";
  }
  // The largest double has 309 digits before the point; with a sign, the point and 3 decimals that
  // is 314 characters, well within the buffer.
  char buffer[400];
  const auto r =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) {
    ctx.failed = true;
    return "0";
  }
  std::string s(buffer, r.ptr);
  if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return s;
}

std::string Axes(ContestoScrittura& ctx, double x, double y) {
  return std::string(ctx.nomeX) + Number(ctx, x, 3) + " " + ctx.nomeY + Number(ctx, y, 3);
}

// Keeps the three things later blocks rely on: the number, which rises by 5, and the position as
// given, unrounded, from which JoinTo and the arc case decide how to go on.
void Block(ContestoScrittura& ctx, const char* g, double x, double y) {
  Emit(ctx, "N" + std::to_string(ctx.numeroBlocco) + " " + g + " " + Axes(ctx, x, y) + "\n");
  ctx.numeroBlocco += 5;
  ctx.ultimoX = x;
  ctx.ultimoY = y;
}

void Text(ContestoScrittura& ctx, const char* text) {
  if (text && text[0]) Emit(ctx, std::string(text) + "\n");
}

// The contour's opening text comes after the G00, so whatever it holds is read with the tool
// already standing at the start point.
void Rapid(ContestoScrittura& ctx, double x, double y) {
  Block(ctx, "G00", x, y);
  Text(ctx, ctx.testoInizioProfilo);
}

void Linear(ContestoScrittura& ctx, double x, double y) { Block(ctx, "G01", x, y); }

// A G01 to (x, y) unless the tool already stands there as the program writes it: an arc or a
// circle that continues a contour starts on its own curve.
void JoinTo(ContestoScrittura& ctx, double x, double y) {
  // The written forms are compared, not the doubles: 10.0001 and 10.0004 both print as 10.000, and
  // a G01 between them would be a move of zero length.
  if (Axes(ctx, x, y) != Axes(ctx, ctx.ultimoX, ctx.ultimoY)) Linear(ctx, x, y);
}

void Arc(ContestoScrittura& ctx, bool counterClockwise, double x, double y, double cx, double cy) {
  Emit(ctx, "N" + std::to_string(ctx.numeroBlocco) + (counterClockwise ? " G03 " : " G02 ") +
                Axes(ctx, x, y) + " I" + Number(ctx, cx, 3) + " J" + Number(ctx, cy, 3) + "\n");
  ctx.numeroBlocco += 5;
  ctx.ultimoX = x;
  ctx.ultimoY = y;
}

// A point already placed, that is, after the offset and any block placement have been applied.
struct Pt {
  double x, y;
};

// One polyline segment travelled from `from` to `to`; fileStart/fileEnd its file-order ends.
void Segment(ContestoScrittura& ctx, Pt from, Pt to, bool inFileOrder, double bulge) {
  // A bulge strictly between -0.01 and 0.01 counts as straight: 0.009 * 100 truncates to 0, while
  // 0.02 gives 2 and an arc. This also keeps a zero bulge, and a chord without length, away from
  // BulgeCentre.
  if (std::trunc(bulge * 100) == 0 || (from.x == to.x && from.y == to.y)) {
    Linear(ctx, to.x, to.y);
    return;
  }
  // The sign of a bulge holds for file order, so the centre is worked out on the file-order ends
  // whichever way the segment is travelled; the direction of travel then decides between G02 and
  // G03.
  const Pt s = inFileOrder ? from : to, e = inFileOrder ? to : from;
  double cx, cy;
  BulgeCentre(s.x, s.y, e.x, e.y, bulge, cx, cy);
  // A positive bulge turns left (counter-clockwise) in file order.
  Arc(ctx, inFileOrder == (bulge > 0), to.x, to.y, cx, cy);
}

void WritePolyline(ContestoScrittura& ctx, const PolylineData& p, const BlockPlacement& at,
                   int32_t invertito) {
  const uint32_t n = p.vertexCount;
  if (n == 0 || !p.vertices) return;
  std::vector<Pt> v(n);
  std::vector<double> bulge(n);
  bool bulged = false;
  for (uint32_t i = 0; i < n; ++i) {
    at.Apply(p.vertices[i].x, p.vertices[i].y, v[i].x, v[i].y);
    // A mirrored placement turns left bends into right ones, so the sign flips along with the
    // points.
    bulge[i] = at.mirrored ? -p.vertices[i].bulge : p.vertices[i].bulge;
    bulged = bulged || std::trunc(bulge[i] * 100) != 0;
  }
  // Unequal scales would make an ellipse of an arc, which G02 and G03 cannot describe. The test
  // comes before any output, so such a polyline is left out whole and not cut halfway.
  if (bulged && !at.uniform) {
    Count(ctx, "arc under unequal scales");
    return;
  }
  const bool closed = p.flags & 1;
  // v[i].bulge belongs to the segment from v[i] to v[i-1] in file order; v[0]'s to the
  // closing segment from v[0] to v[n-1].
  if (!invertito) {
    if (ctx.nuovoProfilo)
      Rapid(ctx, v[0].x, v[0].y);
    else
      Linear(ctx, v[0].x, v[0].y);
    // With three vertices this travels v[0] to v[1] with bulge[1], then v[1] to v[2] with
    // bulge[2]. Both run against file order, hence the false.
    for (uint32_t i = 1; i < n; ++i) Segment(ctx, v[i - 1], v[i], false, bulge[i]);
    if (closed && n > 1) Segment(ctx, v[n - 1], v[0], false, bulge[0]);
  } else {
    if (ctx.nuovoProfilo)
      Rapid(ctx, v[n - 1].x, v[n - 1].y);
    else
      Linear(ctx, v[n - 1].x, v[n - 1].y);
    // i is unsigned, so the test and the decrement are one step and the loop ends after 0. With
    // three vertices i takes 1 and 0: v[2] to v[1] with bulge[2], then v[1] to v[0] with bulge[1].
    for (uint32_t i = n - 1; i-- > 0;) Segment(ctx, v[i + 1], v[i], true, bulge[i + 1]);
    if (closed && n > 1) Segment(ctx, v[0], v[n - 1], true, bulge[0]);
  }
}

// Declared ahead because WriteBlock and WriteEntity call each other: a block may hold inserts and
// dimensions, which open further blocks.
void WriteEntity(DrawingHandle h, const EntityHeader& header, const void* data,
                 ContestoScrittura& ctx, const BlockPlacement& at, int32_t invertito);

// The budget is spent: what would follow is cut, so the whole program is refused.
void Overspent(ContestoScrittura& ctx) {
  ctx.blocksOverBudget = true;
  ctx.failed = true;
}

// Writes a block's entities under the given placement. A block refused as nested is counted and
// skipped and the program goes on, whereas a spent budget fails the whole program. An unknown id
// writes nothing. Once Open has been called the loop is left by break, never by return, so that
// Close always matches it.
void WriteBlock(DrawingHandle h, uint32_t blockId, ContestoScrittura& ctx,
                const BlockPlacement& at) {
  switch (ctx.blocks.Check(blockId)) {
    case BlockWalk::Refusal::Nested:
      Count(ctx, "nested block refused");
      return;
    case BlockWalk::Refusal::Budget:
      Overspent(ctx);
      return;
    case BlockWalk::Refusal::None:
      break;
  }
  BlockRecord block{};
  block.id = blockId;
  if (!FindBlock(h, FIND_BY_ID, &block)) return;
  ctx.blocks.Open(blockId);
  // Read whole first: writing the entities looks blocks up, which moves cursors.
  for (const EntityCopy& e : CopyEntities(h, block.name)) {
    if (ctx.failed) break;
    if (!ctx.blocks.Reach()) {
      Overspent(ctx);
      break;
    }
    WriteEntity(h, e.header, e.data.data(), ctx, at, 0);
  }
  ctx.blocks.Close();
}

void WriteEntity(DrawingHandle h, const EntityHeader& header, const void* data,
                 ContestoScrittura& ctx, const BlockPlacement& at, int32_t invertito) {
  if (header.deleted || ctx.failed) return;
  switch (header.kind) {
    case ENT_LINE: {
      LineData l;
      std::memcpy(&l, data, sizeof l);
      double sx, sy, ex, ey;
      at.Apply(l.start.x, l.start.y, sx, sy);
      at.Apply(l.end.x, l.end.y, ex, ey);
      // A line that continues a contour is a single G01 to its end. Its own start is not written,
      // so a small gap before it is taken up by the line itself.
      if (ctx.nuovoProfilo) Rapid(ctx, sx, sy);
      Linear(ctx, ex, ey);
      break;
    }
    case ENT_CIRCLE: {
      CircleData c;
      std::memcpy(&c, data, sizeof c);
      if (!at.uniform) {
        Count(ctx, "arc under unequal scales");
        break;
      }
      double sx, sy, kx, ky;
      // The circle is entered at its lowest point, the one EndPoint gives for it, and the arc back
      // to that same point makes the full turn, always as G02.
      at.Apply(c.centre.x, c.centre.y - c.radius, sx, sy);
      at.Apply(c.centre.x, c.centre.y, kx, ky);
      if (ctx.nuovoProfilo)
        Rapid(ctx, sx, sy);
      else
        JoinTo(ctx, sx, sy);
      Arc(ctx, false, sx, sy, kx, ky);
      break;
    }
    case ENT_ARC: {
      ArcData a;
      std::memcpy(&a, data, sizeof a);
      if (!at.uniform) {
        Count(ctx, "arc under unequal scales");
        break;
      }
      const double r0 = a.startAngle * kDegreesToRadians, r1 = a.endAngle * kDegreesToRadians;
      Pt s, e, k;
      at.Apply(a.centre.x + a.radius * std::cos(r0), a.centre.y + a.radius * std::sin(r0), s.x,
               s.y);
      at.Apply(a.centre.x + a.radius * std::cos(r1), a.centre.y + a.radius * std::sin(r1), e.x,
               e.y);
      at.Apply(a.centre.x, a.centre.y, k.x, k.y);
      // From s to e the arc turns counter-clockwise, unless its data were swapped or a
      // block mirrors it.
      const bool ccw = !invertito != at.mirrored;
      // The arc is entered at whichever end lies nearer the tool, and at e when both are equally
      // far. For a plain arc with the tool nearer e, fromStart is false and ccw true, so the block
      // runs from e to s as G02: the same curve travelled backwards.
      const bool fromStart = PointDistance(ctx.ultimoX, ctx.ultimoY, s.x, s.y) <
                             PointDistance(ctx.ultimoX, ctx.ultimoY, e.x, e.y);
      const Pt from = fromStart ? s : e, to = fromStart ? e : s;
      if (ctx.nuovoProfilo)
        Rapid(ctx, from.x, from.y);
      else
        JoinTo(ctx, from.x, from.y);
      Arc(ctx, fromStart == ccw, to.x, to.y, k.x, k.y);
      break;
    }
    case ENT_POLYLINE: {
      PolylineData p;
      std::memcpy(&p, data, sizeof p);
      WritePolyline(ctx, p, at, invertito);
      break;
    }
    case ENT_INSERT: {
      InsertData ins;
      std::memcpy(&ins, data, sizeof ins);
      BlockRecord block{};
      block.id = ins.blockId;
      // The block is looked up here for its base point, which the placement needs; WriteBlock
      // looks it up again for its name.
      if (!ins.blockId || !FindBlock(h, FIND_BY_ID, &block)) break;
      WriteBlock(h, ins.blockId, ctx, InsertPlacement(at, ins, block.basePoint));
      break;
    }
    case ENT_DIMENSION: {
      DimensionData d;
      std::memcpy(&d, data, sizeof d);
      // Unlike an insert, a dimension has no placement of its own: its block is drawn under the
      // one in force.
      if (d.blockId) WriteBlock(h, d.blockId, ctx, at);
      break;
    }
    case ENT_POINT:
    case ENT_SOLID:
      Count(ctx, KindMessage(header.kind));
      break;
    default:
      break;
  }
}

// Reads a text field that must end within its size; false when it does not.
bool Fits(const char* field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }

// Tests the stored numbers that the ends and blocks are worked out from; z is not looked at. Kinds
// without a case pass, since they have no end points and so do not enter the chain. A finite value
// can still overflow once it is shifted, which Number catches.
bool Finite(const ElementoCatena& e) {
  const auto* d = e.data;
  switch (e.header.kind) {
    case ENT_LINE: {
      LineData l;
      std::memcpy(&l, d, sizeof l);
      return std::isfinite(l.start.x) && std::isfinite(l.start.y) && std::isfinite(l.end.x) &&
             std::isfinite(l.end.y);
    }
    case ENT_CIRCLE: {
      CircleData c;
      std::memcpy(&c, d, sizeof c);
      return std::isfinite(c.centre.x) && std::isfinite(c.centre.y) && std::isfinite(c.radius);
    }
    case ENT_ARC: {
      ArcData a;
      std::memcpy(&a, d, sizeof a);
      return std::isfinite(a.centre.x) && std::isfinite(a.centre.y) && std::isfinite(a.radius) &&
             std::isfinite(a.startAngle) && std::isfinite(a.endAngle);
    }
    case ENT_POLYLINE: {
      PolylineData p;
      std::memcpy(&p, d, sizeof p);
      for (uint32_t i = 0; i < p.vertexCount && p.vertices; ++i)
        if (!std::isfinite(p.vertices[i].x) || !std::isfinite(p.vertices[i].y) ||
            !std::isfinite(p.vertices[i].bulge))
          return false;
      return true;
    }
    default:
      return true;
  }
}

bool Start(const ElementoCatena& e, double& x, double& y) {
  return PuntoIniziale(e.header.kind, e.data, e.invertito, x, y);
}
bool End(const ElementoCatena& e, double& x, double& y) {
  return PuntoFinale(e.header.kind, e.data, e.invertito, x, y);
}

bool SameVertex(const PolylineVertex& a, const PolylineVertex& b) {
  return Near(a.x, b.x) && Near(a.y, b.y);
}

// The same kind and geometry, in either direction.
bool Identical(const ElementoCatena& p, const ElementoCatena& q) {
  if (p.header.kind != q.header.kind) return false;
  switch (p.header.kind) {
    case ENT_LINE: {
      LineData a, b;
      std::memcpy(&a, p.data, sizeof a);
      std::memcpy(&b, q.data, sizeof b);
      // Only x and y count: two lines that differ in z alone give the same blocks.
      auto same = [](const Point3& u, const Point3& v) { return Near(u.x, v.x) && Near(u.y, v.y); };
      return (same(a.start, b.start) && same(a.end, b.end)) ||
             (same(a.start, b.end) && same(a.end, b.start));
    }
    case ENT_CIRCLE: {
      CircleData a, b;
      std::memcpy(&a, p.data, sizeof a);
      std::memcpy(&b, q.data, sizeof b);
      return Near(a.centre.x, b.centre.x) && Near(a.centre.y, b.centre.y) &&
             Near(a.radius, b.radius);
    }
    case ENT_ARC: {
      ArcData a, b;
      std::memcpy(&a, p.data, sizeof a);
      std::memcpy(&b, q.data, sizeof b);
      // Compared as stored: a travelled arc has its angles swapped.
      if (p.invertito) std::swap(a.startAngle, a.endAngle);
      if (q.invertito) std::swap(b.startAngle, b.endAngle);
      return Near(a.centre.x, b.centre.x) && Near(a.centre.y, b.centre.y) &&
             Near(a.radius, b.radius) && Near(a.startAngle, b.startAngle) &&
             Near(a.endAngle, b.endAngle);
    }
    case ENT_POLYLINE: {
      PolylineData a, b;
      std::memcpy(&a, p.data, sizeof a);
      std::memcpy(&b, q.data, sizeof b);
      const uint32_t n = a.vertexCount;
      // Bit 1 of flags marks a closed polyline. An open and a closed one with the same vertices
      // differ by the closing segment, so they are not identical.
      if (n != b.vertexCount || (a.flags & 1) != (b.flags & 1) || !a.vertices || !b.vertices)
        return false;
      const bool closed = a.flags & 1;
      bool forward = true, backward = true;
      for (uint32_t i = 0; i < n; ++i) {
        const PolylineVertex &u = a.vertices[i], &w = b.vertices[i], &r = b.vertices[n - 1 - i];
        // The first vertex's bulge belongs to the closing segment, so an open polyline's is
        // ignored.
        forward = forward && SameVertex(u, w) && ((i == 0 && !closed) || Near(u.bulge, w.bulge));
        // Reversed, the segment ending at u is the one starting at r, bulge negated.
        backward =
            backward && SameVertex(u, r) && (i == 0 || Near(u.bulge, -b.vertices[n - i].bulge));
      }
      // A closed polyline matches only with the same first vertex and the same order; the reversed
      // comparison is accepted for open ones alone.
      return forward || (backward && !closed);
    }
    default:
      return false;
  }
}

// The sum of an element's coordinates, the same in either direction, and how far apart two
// identical elements' sums can lie: each coordinate within 1e-9, plus the sums' rounding.
bool Signature(const ElementoCatena& e, double& sum, double& bound) {
  double abs = 0;
  int terms = 0;
  sum = 0;
  // Absolute values are summed beside the plain ones because rounding grows with the size of the
  // terms, even where they cancel: 1e6 and -1e6 sum to 0 but still carry the error of large
  // numbers.
  auto add = [&](double v) { sum += v, abs += std::fabs(v), ++terms; };
  switch (e.header.kind) {
    case ENT_LINE: {
      LineData l;
      std::memcpy(&l, e.data, sizeof l);
      for (double v : {l.start.x, l.start.y, l.end.x, l.end.y}) add(v);
      break;
    }
    case ENT_CIRCLE: {
      CircleData c;
      std::memcpy(&c, e.data, sizeof c);
      for (double v : {c.centre.x, c.centre.y, c.radius}) add(v);
      break;
    }
    case ENT_ARC: {
      ArcData a;
      std::memcpy(&a, e.data, sizeof a);
      for (double v : {a.centre.x, a.centre.y, a.radius, a.startAngle, a.endAngle}) add(v);
      break;
    }
    case ENT_POLYLINE: {
      PolylineData p;
      std::memcpy(&p, e.data, sizeof p);
      if (!p.vertices) return false;
      // Bulges are left out because they change sign with the direction, which would give a
      // reversed copy another sum.
      for (uint32_t i = 0; i < p.vertexCount; ++i) add(p.vertices[i].x), add(p.vertices[i].y);
      break;
    }
    default:
      return false;
  }
  // For a line whose coordinates add up to 1000 in absolute value the bound is 2 * 4 * (1e-9 +
  // about 8.9e-13), some 8.007e-9. A bound that is too wide merely costs extra calls of Identical;
  // one that is too narrow would miss repeats.
  bound = 2 * terms * (1e-9 + 4 * std::numeric_limits<double>::epsilon() * abs);
  return true;
}

// One conversion from start to finish. Its steps work in place on work_ and chain_, so an object
// serves for a single Run, and the parameters, held by reference, must outlive it.
class Conversion {
 public:
  Conversion(DrawingHandle h, const ParametriConversione& p) : h_(h), p_(p) {}

  int Run(ConversionReport& report) {
    ContestoScrittura& ctx = ctx_;
    ctx.report = &report;
    // Declared before the first return, so each way out that does not reach Commit removes the
    // temporary file.
    ReplacementFile file(p_.NomeFile);
    if (file.path().empty()) {
      ++report[std::string("cannot write ") + p_.NomeFile];
      return 0;
    }
    ctx.file = std::fopen(file.path().c_str(), "wb");
    if (!ctx.file) {
      ++report[std::string("cannot write ") + p_.NomeFile];
      return 0;
    }
    std::memcpy(ctx.nomeX, p_.NomeX, sizeof ctx.nomeX);
    std::memcpy(ctx.nomeY, p_.NomeY, sizeof ctx.nomeY);
    std::memcpy(ctx.nomeZ, p_.NomeZ, sizeof ctx.nomeZ);
    ctx.testoInizioProfilo = p_.TestoInizioProfilo;

    bool ok = BuildWorkList();
    if (ok) {
      if (p_.MainProgram) Emit(ctx, "%\n");
      Text(ctx, p_.TestoInizioProgramma);
      Emit(ctx, "N5 F" + Number(ctx, p_.Feed, 0) + "\n");
      // The order of these steps matters. The filter marks elements as used before the nearest
      // start is sought, the rotation decides which element opens the chain, and Translation reads
      // the first element of the finished chain.
      if (p_.RettangoloValido) FiltraRettangoloZoom();
      OrdinaDaOrigine();
      ConcatenaEnti();
      if (chain_.empty()) ++report["no element to convert"];
      EliminaFiniCoincidenti();
      double tx, ty;
      Translation(tx, ty);
      bool first = true;
      for (ElementoCatena* e : chain_) {
        if (e->inizioProfilo) {
          // The closing text of a contour is written when the next one begins; the last contour
          // gets its own after the loop.
          if (!first) Text(ctx, p_.TestoFineProfilo);
          first = false;
          ctx.nuovoProfilo = 1;
        } else {
          ctx.nuovoProfilo = 0;
        }
        ctx.invertito = e->invertito;
        ScriviBlocchiISO(h_, e->header, e->data, ctx, tx, ty);
      }
      Text(ctx, p_.TestoFineProfilo);
      Text(ctx, p_.TestoFineProgramma);
      Emit(ctx, "N" + std::to_string(ctx.numeroBlocco) + (p_.MainProgram ? " M30\n" : " G32\n"));
      // A number that is not finite and a spent budget set failed as well, so they are asked about
      // first; what remains is reported as a write error.
      if (ctx.failed)
        ++report[ctx.notFinite          ? "coordinate not finite"
                 : ctx.blocksOverBudget ? kBlockBudgetMessage
                                        : "cannot write " + std::string(p_.NomeFile)];
      ok = !ctx.failed;
    }
    // ok stands last in both conditions so that fflush and fclose run even after an earlier
    // failure. The data is forced to disk before the rename, so that the new name does not stand
    // for contents still in memory.
    ok = std::fflush(ctx.file) == 0 && fsync(fileno(ctx.file)) == 0 && ok;
    ok = std::fclose(ctx.file) == 0 && ok;
    ctx.file = nullptr;
    return ok && file.Commit() ? 1 : 0;
  }

 private:
  // Live entities only: a deleted one would start or continue a contour that writes nothing.
  bool BuildWorkList() {
    EntityHeader header{};
    alignas(8) unsigned char data[kMaxEntityData];
    for (uint32_t id = FindEntity(h_, nullptr, &header, data, FIND_FIRST); id;
         id = FindEntity(h_, nullptr, &header, data, FIND_NEXT)) {
      if (header.deleted) continue;
      auto e = std::make_unique<ElementoCatena>();
      e->header = header;
      // For a polyline this copies the pointer, not the vertices, so they must stay valid until
      // the last block is written.
      std::memcpy(e->data, data, EntityDataSize(header.kind));
      // One bad coordinate refuses the whole drawing, since leaving the entity out would yield a
      // program with a hole in its contour.
      if (!Finite(*e)) {
        ++(*ctx_.report)["coordinate not finite"];
        return false;
      }
      WorkItem item{std::move(e), false, false, 0, 0, 0, 0};
      // Candidates keep their stored direction until chosen: their ends are worked out once.
      item.hasStart = Start(*item.e, item.sx, item.sy);
      item.hasEnd = End(*item.e, item.ex, item.ey);
      // Points, solids, texts, inserts and dimensions have no start and are counted here by kind.
      // They stay in work_ until OrdinaDaOrigine sets them aside.
      if (!item.hasStart) ++(*ctx_.report)[KindMessage(header.kind)];
      work_.push_back(std::move(item));
    }
    return true;
  }

  // Coordinates are cut towards zero, and the right and upper limits are excluded. For a rectangle
  // from 0 to 10, 9.9 becomes 9 and lies inside, 10 lies outside, and -0.5 becomes 0 and lies
  // inside.
  bool InRectangle(double x, double y) const {
    const double tx = std::trunc(x), ty = std::trunc(y);
    const int32_t* r = p_.RettangoloZoom;
    return r[0] <= tx && tx < r[2] && r[1] <= ty && ty < r[3];
  }

  // An element stays only if both its ends lie in the rectangle, whatever the curve does between
  // them; a circle is judged by its lowest point. Those left out are marked as used, which the
  // later steps skip.
  void FiltraRettangoloZoom() {
    for (WorkItem& w : work_) {
      if (w.e->usato) continue;
      if (!(w.hasStart && w.hasEnd && InRectangle(w.sx, w.sy) && InRectangle(w.ex, w.ey)))
        w.e->usato = 1;
    }
  }

  // Rotates the list and does not sort it: the element whose start is nearest the origin comes
  // first and the others keep their cyclic order. Starts at distances 5, 2 and 9 become 2, 9, 5.
  // On a tie the earlier element wins.
  void OrdinaDaOrigine() {
    size_t best = work_.size();
    double bestDistance = 0;
    for (size_t i = 0; i < work_.size(); ++i) {
      WorkItem& w = work_[i];
      if (w.e->usato) continue;
      if (!w.hasStart) {
        w.e->usato = 1;
        continue;
      }
      const double d = PointDistance(0, 0, w.sx, w.sy);
      if (best == work_.size() || d < bestDistance) best = i, bestDistance = d;
    }
    if (best < work_.size())
      std::rotate(work_.begin(), work_.begin() + static_cast<std::ptrdiff_t>(best), work_.end());
  }

  // Builds the chain greedily: from the end of the current element it goes to the nearest free end
  // of another, reversing that element when its far end is the nearer one, until none is left.
  void ConcatenaEnti() {
    ElementoCatena* current = nullptr;
    for (WorkItem& w : work_) {
      if (!w.e->usato && (p_.ReverseDirection ? w.hasStart : w.hasEnd)) {
        current = w.e.get();
        break;
      }
    }
    // Nothing qualifies: the program keeps its head and end only.
    if (!current) return;
    if (p_.ReverseDirection) {
      current->invertito = 1;
      InvertiDirezione(*current);
    }
    current->usato = 1;
    current->inizioProfilo = 1;
    chain_.push_back(current);
    // Every element left has both ends: OrdinaDaOrigine set aside those without a start, and
    // a kind has either both or neither.
    std::vector<NearestEnds::Ends> ends;
    ends.reserve(work_.size());
    for (const WorkItem& w : work_)
      ends.push_back({w.sx, w.sy, w.ex, w.ey, !w.e->usato && w.hasStart && w.hasEnd});
    // The index knows elements by their position in work_, so the list must not be reordered from
    // here on.
    NearestEnds index(ends);
    while ((current = CercaProssimoEnte(*current, index))) chain_.push_back(current);
  }

  // The element nearest the current one's end, as a scan of the work list in order finds it.
  ElementoCatena* CercaProssimoEnte(const ElementoCatena& current, NearestEnds& index) {
    double px, py;
    if (!End(current, px, py)) return nullptr;
    const std::optional<NearestEnds::Found> found = index.Nearest(px, py);
    if (!found) return nullptr;
    // Taking the element out of the index keeps it from being found twice and lets the loop in
    // ConcatenaEnti come to an end.
    index.Remove(found->element);
    ElementoCatena* best = work_[found->element].e.get();
    best->usato = 1;
    if (found->reversed) {
      best->invertito = 1;
      InvertiDirezione(*best);
    }
    // A gap exactly as large as the limit still continues the contour; only a larger one starts a
    // new one.
    if (found->distance > p_.DistanzaMassimaTraEnti) best->inizioProfilo = 1;
    return best;
  }

  // Drops each element identical to an earlier one of the chain; an element that started a
  // contour hands that on, so the next one is reached by a rapid move.
  void EliminaFiniCoincidenti() {
    std::vector<ElementoCatena*> kept;
    // Identical elements have sums of coordinates within the bound Signature gives: only the
    // kept ones with such a sum are compared.
    std::multimap<double, const ElementoCatena*> sums;
    bool pendingStart = false;
    uint32_t dropped = 0;
    // The first element always stays, having nothing before it to match. If a repeated element
    // that opened a contour is dropped, the next kept one becomes the opener, even with further
    // repeats between them.
    for (ElementoCatena* e : chain_) {
      double sum, bound;
      const bool comparable = Signature(*e, sum, bound);
      bool repeat = false;
      if (comparable)
        for (auto it = sums.lower_bound(sum - bound);
             !repeat && it != sums.end() && it->first <= sum + bound; ++it)
          repeat = Identical(*it->second, *e);
      if (repeat) {
        ++dropped;
        pendingStart = pendingStart || e->inizioProfilo;
        continue;
      }
      if (pendingStart) e->inizioProfilo = 1;
      pendingStart = false;
      kept.push_back(e);
      if (comparable) sums.emplace(sum, e);
    }
    if (dropped) (*ctx_.report)["identical elements dropped"] += dropped;
    chain_ = std::move(kept);
  }

  // The offset added to each point. Type 1 adds the two offsets, type 2 brings the first element's
  // reference point to the extra offset, type 3 does so with the rectangle's first corner, and
  // anything else leaves 0. Type 2 with an extra offset of 10 and a reference x of 25 gives tx =
  // -15, so that point is written at 10.
  void Translation(double& tx, double& ty) const {
    tx = ty = 0;
    if (p_.TipoOffset == 1) {
      tx = p_.ExtraOffsetX + p_.OffsetX;
      ty = p_.ExtraOffsetY + p_.OffsetY;
    } else if (p_.TipoOffset == 2) {
      double rx = 0, ry = 0;
      if (!chain_.empty()) {
        const ElementoCatena& e = *chain_.front();
        // In reverse the first element is travelled backwards, so the End of a line, an arc or an
        // open polyline is its stored start: the same reference point as in the forward direction.
        const bool found = p_.ReverseDirection ? End(e, rx, ry) : Start(e, rx, ry);
        if (!found) rx = ry = 0;
      }
      tx = p_.ExtraOffsetX - rx;
      ty = p_.ExtraOffsetY - ry;
    } else if (p_.TipoOffset == 3 && p_.RettangoloValido) {
      tx = p_.ExtraOffsetX - p_.RettangoloZoom[0];
      ty = p_.ExtraOffsetY - p_.RettangoloZoom[1];
    }
  }

  DrawingHandle h_;
  const ParametriConversione& p_;
  ContestoScrittura ctx_;
  // The ends are a snapshot that InvertiDirezione does not update. The element is held by pointer
  // so that its address survives the growth and rotation of work_, because chain_ refers to it.
  struct WorkItem {
    std::unique_ptr<ElementoCatena> e;
    bool hasStart, hasEnd;
    double sx, sy, ex, ey;  // in the stored direction
  };
  std::vector<WorkItem> work_;
  std::vector<ElementoCatena*> chain_;
};

}  // namespace

// The bulge must not be 0, as it is divided by.
void BulgeCentre(double startX, double startY, double endX, double endY, double bulge, double& cx,
                 double& cy) {
  // The centre lies c·(1 − b²)/(4b) from the chord's midpoint along the left normal of the
  // chord, c the chord's length.
  const double f = (1 - bulge * bulge) / (4 * bulge);
  // A chord from (0, 0) to (2, 0) with bulge 0.5 gives f = 0.75 / 2 = 0.375 and the centre (1,
  // 0.75), to the left of the chord, at a radius of 1.25.
  cx = (startX + endX) / 2 - (endY - startY) * f;
  cy = (startY + endY) / 2 + (endX - startX) * f;
}

namespace {

// An entity's start (end false) or end point in the direction it is travelled.
bool EndPoint(uint16_t kind, const void* data, int32_t invertito, bool end, double& x, double& y) {
  // Lines and arcs ignore invertito because InvertiDirezione has already swapped their data; a
  // polyline keeps its vertices, so there the flag picks the end. On false, x and y are left
  // untouched.
  switch (kind) {
    case ENT_LINE: {
      LineData l;
      std::memcpy(&l, data, sizeof l);
      const Point3& p = end ? l.end : l.start;
      x = p.x, y = p.y;
      return true;
    }
    case ENT_CIRCLE: {
      CircleData c;
      std::memcpy(&c, data, sizeof c);
      x = c.centre.x, y = c.centre.y - c.radius;
      return true;
    }
    case ENT_ARC: {
      ArcData a;
      std::memcpy(&a, data, sizeof a);
      const double angle = (end ? a.endAngle : a.startAngle) * kDegreesToRadians;
      x = a.centre.x + a.radius * std::cos(angle);
      y = a.centre.y + a.radius * std::sin(angle);
      return true;
    }
    case ENT_POLYLINE: {
      PolylineData p;
      std::memcpy(&p, data, sizeof p);
      if (p.vertexCount == 0 || !p.vertices) return false;
      // A closed polyline ends where it starts.
      const bool last = end ? (invertito != 0) == ((p.flags & 1) != 0) : invertito != 0;
      // An open polyline ends at its last vertex, or at its first when inverted. A closed one
      // starts and ends at the first, or at the last when inverted.
      const PolylineVertex& v = p.vertices[last ? p.vertexCount - 1 : 0];
      x = v.x, y = v.y;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

bool PuntoIniziale(uint16_t kind, const void* data, int32_t invertito, double& x, double& y) {
  return EndPoint(kind, data, invertito, false, x, y);
}

bool PuntoFinale(uint16_t kind, const void* data, int32_t invertito, double& x, double& y) {
  return EndPoint(kind, data, invertito, true, x, y);
}

// Must go together with setting invertito, since Identical and the arc case use the flag to undo
// or interpret the swap. A polyline is turned by the flag alone, and a circle is the same either
// way.
void InvertiDirezione(ElementoCatena& e) {
  if (e.header.kind == ENT_LINE) {
    LineData l;
    std::memcpy(&l, e.data, sizeof l);
    std::swap(l.start.x, l.end.x);
    std::swap(l.start.y, l.end.y);
    std::memcpy(e.data, &l, sizeof l);
  } else if (e.header.kind == ENT_ARC) {
    ArcData a;
    std::memcpy(&a, e.data, sizeof a);
    std::swap(a.startAngle, a.endAngle);
    std::memcpy(e.data, &a, sizeof a);
  }
}

// Returns 0 as well when an earlier call left the context failed. A deleted entity writes nothing
// and still counts as success.
int ScriviBlocchiISO(DrawingHandle handle, const EntityHeader& header, const void* data,
                     ContestoScrittura& context, double tx, double ty) {
  if (!data) return 0;
  WriteEntity(handle, header, data, context, Shift(tx, ty), context.invertito);
  return context.failed ? 0 : 1;
}

// The length check comes first because the later steps read these fields as terminated strings. An
// empty file name returns 0 with nothing reported. The messages are passed on once the conversion
// is over, each with its total.
int ScriviProgrammaPrincipale(DrawingHandle handle, const ParametriConversione& parametri,
                              const ConversionReportFn& report) {
  ConversionReport counts;
  int result = 0;
  const ParametriConversione& p = parametri;
  // A field that does not end within its size is refused whole, never cut.
  const bool fits = Fits(p.NomeFile, sizeof p.NomeFile) && Fits(p.NomeX, sizeof p.NomeX) &&
                    Fits(p.NomeY, sizeof p.NomeY) && Fits(p.NomeZ, sizeof p.NomeZ) &&
                    Fits(p.TestoInizioProgramma, sizeof p.TestoInizioProgramma) &&
                    Fits(p.TestoFineProgramma, sizeof p.TestoFineProgramma) &&
                    Fits(p.TestoInizioProfilo, sizeof p.TestoInizioProfilo) &&
                    Fits(p.TestoFineProfilo, sizeof p.TestoFineProfilo);
  if (!fits)
    ++counts["parameter longer than its field"];
  else if (!handle || BlockCount(handle) < 0)
    ++counts["no drawing"];
  else if (p.NomeFile[0])
    result = Conversion(handle, p).Run(counts);
  if (report)
    for (const auto& [message, count] : counts) report(message, count);
  return result;
}

}  // namespace durvane
