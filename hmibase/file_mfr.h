#pragma once
// Drilling program files: a header of ">" directive lines, point lines (X, Y, K depth,
// T tool, D diameter, # hole count) and shape blocks whose points repeat at a list of X
// offsets. CFileMFR reads one file into its header, holes, shapes and tool summary; it
// writes nothing and shows nothing: every failure is a false result.
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/mfc/cstring.h"

using mfc::CString;

using CStringArray = std::vector<CString>;

// Depth of a hole read while depth mode is off.
inline constexpr double kProfonditaAssente = 999.0;

class CHeaderMFR {
 public:
  CHeaderMFR() = default;
  CHeaderMFR(const CHeaderMFR&) = default;
  CHeaderMFR& operator=(CHeaderMFR other) {
    c_ = std::move(other.c_);
    return *this;
  }
  virtual ~CHeaderMFR() = default;

  int GetNumeroFori() const { return c_.m_nFori; }
  void SetNumeroFori(int v) { c_.m_nFori = v; }
  int GetNumeroUtensili() const { return c_.m_nUtensili; }
  void SetNumeroUtensili(int v) { c_.m_nUtensili = v; }
  int GetNumeroTeste() const { return c_.m_nTeste; }
  void SetNumeroTeste(int v) { c_.m_nTeste = v <= 0 ? 1 : v; }
  double GetXmin() const { return c_.m_dXmin; }
  void SetXmin(double v) { c_.m_dXmin = v; }
  double GetXmax() const { return c_.m_dXmax; }
  void SetXmax(double v) { c_.m_dXmax = v; }
  double GetYmin() const { return c_.m_dYmin; }
  void SetYmin(double v) { c_.m_dYmin = v; }
  double GetYmax() const { return c_.m_dYmax; }
  void SetYmax(double v) { c_.m_dYmax = v; }
  bool GetAbilitaFiduciari() const { return c_.m_bFiduciari; }
  void SetAbilitaFiduciari(bool v) { c_.m_bFiduciari = v; }
  double GetFiduciario1X() const { return c_.m_dFid1X; }
  void SetFiduciario1X(double v) { c_.m_dFid1X = v; }
  double GetFiduciario1Y() const { return c_.m_dFid1Y; }
  void SetFiduciario1Y(double v) { c_.m_dFid1Y = v; }
  double GetFiduciario1D() const { return c_.m_dFid1D; }
  void SetFiduciario1D(double v) { c_.m_dFid1D = v; }
  double GetFiduciario2X() const { return c_.m_dFid2X; }
  void SetFiduciario2X(double v) { c_.m_dFid2X = v; }
  double GetFiduciario2Y() const { return c_.m_dFid2Y; }
  void SetFiduciario2Y(double v) { c_.m_dFid2Y = v; }
  double GetFiduciario2D() const { return c_.m_dFid2D; }
  void SetFiduciario2D(double v) { c_.m_dFid2D = v; }
  double GetOffsetX() const { return c_.m_dOffsetX; }
  void SetOffsetX(double v) { c_.m_dOffsetX = v; }
  double GetOffsetY() const { return c_.m_dOffsetY; }
  void SetOffsetY(double v) { c_.m_dOffsetY = v; }
  CString GetUnitaMisura() const { return c_.m_strUnita; }
  void SetUnitaMisura(CString v) { c_.m_strUnita = std::move(v); }

 private:
  struct Campi {
    int m_nFori = 0;
    int m_nUtensili = 0;
    int m_nTeste = 1;
    double m_dXmin = 0, m_dXmax = 0, m_dYmin = 0, m_dYmax = 0;
    bool m_bFiduciari = false;
    double m_dFid1X = 0, m_dFid1Y = 0, m_dFid1D = 0;
    double m_dFid2X = 0, m_dFid2Y = 0, m_dFid2D = 0;
    double m_dOffsetX = 0, m_dOffsetY = 0;
    CString m_strUnita;
  } c_;
};

struct SPunto {
  double dX = 0;
  double dY = 0;
  double dValore = 0;  // kept for holes given one by one, not used
  double dDiametro = 0;
  int nUtensile = 0;
  double dProfondita = 0;
  int nOrdine = 0;  // position in the order of adding, set by the preview's tool group
};

inline constexpr int kMaxOffsetShape = 255;

struct SShape {
  int nRipetizioni = 0;
  double dXmin = 0, dXmax = 0, dYmin = 0, dYmax = 0;  // as written, before any offset
  int nUtensile = 0;                                  // tool of the last hole made from it
  double dOffsetX[kMaxOffsetShape] = {};              // copy k at k-1; later copies not kept
};

// The lists own their records.
using CListaPunti = std::list<std::unique_ptr<SPunto>>;
using CListaShape = std::list<std::unique_ptr<SShape>>;

// The words of a point line: letter, then blanks, then a number of digits, '.', '+', '-'.
// Finds the letter from text on; *resto is where the number ended (text when not found).
bool CercaElemento(const char* text, const char** resto, char lettera, double* valore);

// The tool summary: one string "%d,%.3lf,%d" (tool, diameter, count) per run of a tool. A
// tool change starts a run; its count and string begin with its first "#", so a later "#"
// never touches the previous tool's string.
class RiepilogoUtensili {
 public:
  // A point line's T word: cambio when it changes the tool; fori the "#" count, if any.
  void Parola(CStringArray& riepilogo, int utensile, double diametro, bool cambio,
              const long long* fori);
  void Azzera() { m_nConteggio = 0, m_nIndice = -1; }

 private:
  int m_nConteggio = 0;
  int m_nIndice = -1;
};

class CFileMFR {
 public:
  explicit CFileMFR(CString path);
  virtual ~CFileMFR();
  CFileMFR(const CFileMFR&) = delete;
  CFileMFR& operator=(const CFileMFR&) = delete;

  bool DammiIntestazione(CHeaderMFR& header);
  // Appends a copy of every hole to lista.
  bool DammiListaPunti(CListaPunti* lista);
  bool DammiListaDiametri(CStringArray& diametri) const;
  bool DammiListaShape(CListaShape* lista) const;
  // Hands the reader's own lists to the caller, then starts afresh.
  bool DammiStruttureDati(CHeaderMFR& header, std::unique_ptr<CListaPunti>& punti,
                          std::unique_ptr<CListaShape>& shape, CStringArray& diametri);

 private:
  bool Apri();
  bool LeggiRiga(std::string& riga);
  bool Leggi();  // header and body, unless read
  bool LeggiHeader();
  bool LeggiFile();
  void ElaboraLinea(const std::string& riga, bool inShape, int moltiplicatore);
  bool ElaboraShape(int ripetizioni);
  void InizializzaStruttureDati();

  CString m_strPath;
  std::vector<std::string> m_righe;  // the open file, line by line
  bool m_bAperto = false;
  size_t m_nRiga = 0;  // the next line
  CHeaderMFR m_header;
  std::unique_ptr<CListaPunti> m_pListaPunti;
  CListaPunti m_listaShapeCorrente;
  std::unique_ptr<CListaShape> m_pListaShape;
  CStringArray m_arrDiametri;
  double m_dX = 0, m_dY = 0, m_dD = 0, m_dK = 0;
  int m_nUtensile = 0;
  RiepilogoUtensili m_riepilogo;
  bool m_bProfondita = false;
  bool m_bHeaderLetto = false;
  bool m_bFileLetto = false;
};
