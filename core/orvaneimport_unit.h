// The two imports: every row of a flat table becomes a set of PUT paths run
// against the document, then the whole document is written to its file.
//
// The import only adds and updates: each value goes in through the same Put
// that network clients use, so it merges into what the document holds.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/ldatabase_unit.h"
#include "core/orvanestore_unit.h"

namespace orvane {

// One PUT path of a row: row prefix + Segment + escaped value of Column.
struct TImportPath {
  std::string_view Segment;
  std::string_view Column;
};

// What one import does: the field that orders the rows, the row prefix (to
// which the escaped Code of the row is appended) and the paths of each row.
struct TImportPlan {
  std::string_view OrderField;
  std::string_view RowPrefix;
  std::span<const TImportPath> Paths;
};

inline constexpr std::array<TImportPath, 7> CONST_ARTICLES_PATHS = {{
    {".cip=", "Code"},
    {".designation=", "Designation"},
    {".prix_achat=", "Prix Achat"},
    {".prix_vente=", "Prix Vente"},
    {".coeff=", "Coef"},
    {".poids=", "Poids"},
    {".code_barre=", "Code Barre"},
}};

inline constexpr std::array<TImportPath, 22> CONST_CLIENTS_PATHS = {{
    {".code=", "Code"},
    {".contact=", "Contact"},
    {".email1=", "E-mail"},
    {".immatriculation_tva=", "Imm. TVA"},
    {".telephone-tag=pharmacie.numero=", "Telephone"},
    {".fax=", "Fax"},
    {".telephone-tag=portable.numero=", "Portable"},
    {".echeance=", "Echeance"},
    {".adresse-tag=facturation.societe=", "Societe"},
    {".adresse-tag=facturation.adresse1=", "Adresse 1"},
    {".adresse-tag=facturation.adresse2=", "Adresse 2"},
    {".adresse-tag=facturation.adresse3=", "Adresse 3"},
    {".adresse-tag=facturation.code_postal=", "Code postal"},
    {".adresse-tag=facturation.ville=", "Ville"},
    {".adresse-tag=facturation.pays=", "Pays"},
    {".adresse-tag=livraison.societe=", "Societe livraison"},
    {".adresse-tag=livraison.adresse1=", "Adresse 1 livraison"},
    {".adresse-tag=livraison.adresse2=", "Adresse 2 livraison"},
    {".adresse-tag=livraison.adresse3=", "Adresse 3 livraison"},
    {".adresse-tag=livraison.code_postal=", "Code postal livraison"},
    {".adresse-tag=livraison.ville=", "Ville livraison"},
    {".adresse-tag=livraison.pays=", "Pays livraison"},
}};

// Articles: ordered by Designation, one article per CIP code.
inline constexpr TImportPlan CONST_ARTICLES_IMPORT{"Designation",
                                                   "articles.article-cip=", CONST_ARTICLES_PATHS};
// Clients: ordered by Code, one client per client code.
inline constexpr TImportPlan CONST_CLIENTS_IMPORT{"Code", "clients.client-code=", CONST_CLIENTS_PATHS};

// The report of a row that is not imported because its Code ends with a
// backslash: the path language has no escape for a backslash, so in the row
// prefix it would escape the "." after it, and the row's cells would go to
// elements of other rows. Followed by the Code and the row's 1-based position
// in the import's order.
inline constexpr std::string_view CONST_IMPORT_BACKSLASH_CODE_ERROR =
    "OrvaneServer_Unit:TOrvaneServer_Form.Import: ligne ignor\xE9"
    "e, son Code finit par \\ :";

// The report of a table that is not imported because its header names no
// field "Code" exactly (a byte order mark before it, another case, a space):
// every row's Code would read as the empty text, and every row would go to
// the one element of an empty key, each over the one before. Followed by the
// table's file name and the header's first field, quoted.
inline constexpr std::string_view CONST_IMPORT_NO_CODE_FIELD_ERROR =
    "OrvaneServer_Unit:TOrvaneServer_Form.Import: table refus\xE9"
    "e, son en-t\xEA"
    "te ne nomme pas le champ Code :";

// Called before each row with its 1-based position and the row count.
using TImportProgress = std::function<void(int32_t Position, int32_t Count)>;

// A table that has fields but none named "Code" is refused before anything
// else: CONST_IMPORT_NO_CODE_FIELD_ERROR through M.Error, and nothing more
// (no query, no row, no write). A table without fields (its file missing or
// empty) goes on as below.
// Otherwise runs Table.QueryAll(Plan.OrderField), then for each result row, in order,
// calls Progress and puts the row's paths on the start node taken afresh,
// through Store.PutRow (what Store.Put of each path does; the results are not
// used). A row whose Code ends with a backslash is reported
// (CONST_IMPORT_BACKSLASH_CODE_ERROR, through M.Error) and skipped: no path
// can address its element. Afterwards, also with no row, writes the whole
// document to DocFileName (SaveToFile with Save). An exception of Put ends the
// import at once and nothing is written; an exception of the write leaves the
// imported values in memory and the file as it was.
void ImportTable(TOrvaneStore& Store, TMyDatabase& Table, const TImportPlan& Plan,
                 const TImportProgress& Progress, const std::string& DocFileName,
                 const TOrvaneStore::TSaveOptions& Save = {});

}  // namespace orvane
