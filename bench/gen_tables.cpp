// Writes realistic flat tables for the benchmarks, in Windows-1252:
//   gen_tables <folder> [articles=100000] [clients=20000] [seed=1]
// gives <folder>/Articles.db and <folder>/Clients.db with the headers the
// imports read. Designations carry accents and ".", "-", "="; prices use a
// decimal comma; bar codes are EAN-13 with their check digit.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// Every random choice in both tables comes from this one generator, so the number and order of
// draws are part of the output: adding or dropping one draw changes every value drawn after it.
std::mt19937_64 gRng;

// Taking the array by reference lets N be deduced, so a table can gain or lose entries without a
// count to keep in step.
template <size_t N>
const char* Pick(const char* const (&items)[N]) {
  return items[gRng() % N];
}

// Both ends are included: Between(1, 7) takes a remainder of 0 to 6 and adds 1. hi must not be
// below lo, as hi == lo - 1 would make the divisor zero.
int Between(int lo, int hi) { return lo + static_cast<int>(gRng() % (hi - lo + 1)); }

// Built as text so that leading zeros survive and the field keeps exactly n characters.
std::string Digits(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('0' + gRng() % 10);
  return s;
}

// Expects at least twelve digits. They weigh 1 and 3 in turn from the left: 340093000000 sums to 3
// + 12 + 9 + 9 = 33, so the check digit is 10 - 3 = 7. The outer % 10 turns the 10 of a sum ending
// in 0 into the digit 0.
std::string Ean13(const std::string& twelve) {
  int sum = 0;
  for (size_t i = 0; i < 12; ++i) sum += (twelve[i] - '0') * (i % 2 ? 3 : 1);
  return twelve + static_cast<char>('0' + (10 - sum % 10) % 10);
}

// The padding zero keeps two decimals: 1205 gives "12,05", not "12,5". Expects an amount that is
// not negative.
std::string Price(int cents) {
  return std::to_string(cents / 100) + "," + (cents % 100 < 10 ? "0" : "") + std::to_string(cents % 100);
}

// Windows-1252 bytes: e9 = é, e8 = è, ea = ê, e0 = à, e7 = ç, f4 = ô, ee = î, 9c = œ.
const char* const kNames[] = {"Parac\xE9tamol",
                              "Ibuprof\xE8ne",
                              "Aspirine",
                              "Cr\xE8me hydratante",
                              "S\xE9rum physiologique",
                              "Vitamine C",
                              "Sirop contre la toux",
                              "Pansements st\xE9riles",
                              "Gel hydroalcoolique",
                              "Th\xE9 digestif",
                              "Baume l\xE8vres",
                              "Spray nasal",
                              "Collyre",
                              "Compresses",
                              "Om\xE9ga-3",
                              "Magn\xE9sium",
                              "Lait de toilette",
                              "Cr\xE8me solaire",
                              "Shampooing doux",
                              "Pastilles gorge"};
const char* const kForms[] = {"comprim\xE9s", "g\xE9lules", "sachets", "flacon", "tube",
                              "bo\xEEte",     "ampoules",   "sirop",   "spray",  "cr\xE8me"};
const char* const kFirst[] = {"H\xE9l\xE8ne", "Fran\xE7ois", "Zo\xE9",    "J\xE9r\xF4me", "C\xE9line",
                              "Ana\xEFs",     "No\xEBl",     "Beno\xEEt", "Ma\xEBlle",    "Andr\xE9"};
const char* const kLast[] = {"Lef\xE8vre",   "Dub\x9Cuf",   "M\xFCller", "Gar\xE7on", "B\xE9rard",
                             "Ch\xE2telain", "Fran\xE7ois", "Duval",     "Moreau",    "Faure"};
// A hex escape takes in every hex digit that follows it, so a literal is split where the next
// letter is one, such as the "c" after \xC9.
const char* const kStreets[] = {"rue de l'\xC9glise",
                                "place du March\xE9",
                                "quai Saint-Vincent",
                                "avenue Jean-Jaur\xE8s",
                                "boulevard de la R\xE9publique",
                                "chemin des \xC9"
                                "coliers",
                                "all\xE9"
                                "e des Tilleuls"};
const char* const kCities[] = {"Lyon",
                               "Saint-\xC9tienne",
                               "Besan\xE7on",
                               "Orl\xE9"
                               "ans",
                               "N\xEEmes",
                               "Chamb\xE9ry",
                               "Strasbourg",
                               "Montr\xE9"
                               "al-la-Cluse"};
// Octal escapes stop after three digits, so the "c" after \351 needs no split literal.
const char* const kTerms[] = {"30 jours fin de mois", "45 jours", "\340 r\351ception", "60 jours"};

void Articles(const std::string& path, int n) {
  // Binary mode keeps the "\r\n" and the Windows-1252 bytes as written on every platform.
  std::ofstream out(path, std::ios::binary);
  out << "Code;Designation;Prix Achat;Prix Vente;Coef;Poids;Code Barre\r\n";
  for (int i = 0; i < n; ++i) {
    // Counting up from the row number makes each code unique; the first is 3400930000000.
    const std::string cip = "34009" + std::to_string(30000000 + i);
    const int buy = Between(30, 9000);
    const int coef = Between(120, 250);
    std::string designation = std::string(kNames[gRng() % std::size(kNames)]) + " " +
                              std::to_string(Between(1, 100) * 5) + " mg - " + Pick(kForms);
    // The periods 7, 11 and 13 share no factor, so the endings also combine: row 77 gets the first
    // two, row 0 all three.
    if (i % 7 == 0) designation += " x" + std::to_string(Between(2, 60)) + ".5";
    if (i % 11 == 0) designation += " taille=M";
    // Writes a backslash and the letter n, not a line feed, so the row stays on one line.
    if (i % 13 == 0) designation += "\\nnouvelle formule";
    // buy is in cents and coef in hundredths: 1000 and 125 give 1250, written "12,50", with any
    // fraction of a cent dropped.
    out << cip << ';' << designation << ';' << Price(buy) << ';' << Price(buy * coef / 100) << ';'
        << coef / 100 << ',' << (coef % 100 < 10 ? "0" : "") << coef % 100 << ';' << "0." << Digits(3) << ';'
        << Ean13("340093" + Digits(6)) << "\r\n";
  }
}

std::string Phone() {
  return "0" + std::to_string(Between(1, 7)) + "." + Digits(2) + "." + Digits(2) + "." + Digits(2) + "." +
         Digits(2);
}

// Writes seven fields with no separator after the last, so the caller adds what follows. The third
// address line is always empty, the second filled in about one row of three.
void Address(std::ofstream& out, const std::string& society) {
  out << society << ';' << Between(1, 120) << ", " << Pick(kStreets) << ';'
      << (gRng() % 3 == 0 ? "B\xE2timent " + std::string(1, static_cast<char>('A' + gRng() % 4)) : "") << ";;"
      << Between(10, 95) << Digits(3) << ';' << Pick(kCities) << ";France";
}

void Clients(const std::string& path, int n) {
  std::ofstream out(path, std::ios::binary);
  // Eight columns about the client, then two address blocks of seven in the field order of
  // Address.
  out << "Code;Contact;E-mail;Imm. TVA;Telephone;Fax;Portable;Echeance;Societe;Adresse 1;"
         "Adresse 2;Adresse 3;Code postal;Ville;Pays;Societe livraison;Adresse 1 livraison;"
         "Adresse 2 livraison;Adresse 3 livraison;Code postal livraison;Ville livraison;"
         "Pays livraison\r\n";
  for (int i = 0; i < n; ++i) {
    // Every fifth code gets a letter in front, so the column mixes "C10000" with "10001"; the
    // number alone keeps codes unique.
    const std::string code = (i % 5 == 0 ? "C" : "") + std::to_string(10000 + i);
    const std::string society = "Pharmacie " + std::string(Pick(kLast));
    out << code << ';' << Pick(kFirst) << ' ' << Pick(kLast) << ';' << "contact-" << i << "@pharmacie-"
        << (i % 97) << ".fr" << ';' << "FR" << Digits(11) << ';' << Phone() << ';'
        << (gRng() % 2 ? Phone() : "") << ';' << (gRng() % 2 ? Phone() : "") << ';' << Pick(kTerms) << ';';
    Address(out, society);
    out << ';';
    Address(out, society + " - r\xE9serve");
    out << "\r\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [articles] [clients] [seed]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int articles = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 20000;
  // Seeding comes before both tables. Clients continues the sequence where Articles left it, so
  // another article count also changes the clients for the same seed.
  gRng.seed(argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1);
  Articles(dir + "/Articles.db", articles);
  Clients(dir + "/Clients.db", clients);
  std::printf("%d articles, %d clients written to %s\n", articles, clients, dir.c_str());
  return 0;
}
