#pragma once
// The station's resource ids: its string table, bitmaps and icon.
inline constexpr int IDI_STAZIONE = 128;
inline constexpr int IDB_INDICATORI = 131;
inline constexpr int IDB_LOGO = 200;

inline constexpr int IDS_DESCRIZIONE_ASSENTE = 61204;
inline constexpr int IDS_AVVIO_SERVER = 61205;
inline constexpr int IDS_UTENTE_PASSWORD = 61209;
inline constexpr int IDS_NOME_UTENTE = 61210;
inline constexpr int IDS_PASSWORD_DIVERSE = 61211;
inline constexpr int IDS_LIVELLO = 61212;
inline constexpr int IDS_RIMUOVERE = 61213;
inline constexpr int IDS_NESSUN_UTENTE = 61214;
inline constexpr int IDS_CHIAVE_REGISTRO = 61215;
inline constexpr int IDS_SEZIONE = 61216;
inline constexpr int IDS_PAGINA = 61217;
inline constexpr int IDS_USCIRE = 61218;
inline constexpr int IDS_POWER_OFF = 61219;
inline constexpr int IDS_CANCELLA_GRIGLIA = 61221;
inline constexpr int IDS_CAMBIO_LINGUA = 61222;
inline constexpr int IDS_TERMINATO = 61223;
inline constexpr int IDS_INIZIATO = 61224;
inline constexpr int IDS_SERVER_PERSO = 61225;
inline constexpr int IDS_SERVER_RIPARTITO = 61226;
inline constexpr int IDS_PULSANTE_SI = 61227;
inline constexpr int IDS_PULSANTE_NO = 61228;
inline constexpr int IDS_PULSANTE_ANNULLA = 61229;
inline constexpr int IDS_ISTRUZIONE_ERRATA = 61230;
inline constexpr int IDS_ISTRUZIONE_FALLITA = 61231;
inline constexpr int IDS_UTENTE_LIVELLO = 61232;
// The status bar's labels of the sample-error count, the sample time and the used time.
inline constexpr int IDS_ERRORI_CAMPIONE = 61233;
inline constexpr int IDS_TEMPO_CAMPIONE = 61234;
inline constexpr int IDS_TEMPO_USATO = 61235;
// Pane 1: the speed override ("%d" the percentage).
inline constexpr int IDS_SPEED = 61236;
