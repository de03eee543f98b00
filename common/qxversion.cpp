// The program's version record.
#include "common/qxversion.h"

#include <iostream>

namespace ordex {

Tqxversion::Tqxversion()
    : FVersion("2.3.19"), FCompanyName("Ordex Software"), FCopyright("(c) Ordex Software") {}

// Writes one labelled line per field, in a fixed order, each ending with a newline.
void Tqxversion::verInfo(std::ostream& Out) const {
  Out << "ProductName: " << FProductName << '\n'
      << "Version: " << FVersion << '\n'
      << "CompanyName: " << FCompanyName << '\n'
      << "Copyright: " << FCopyright << '\n';
}

// Sends the same report to standard output.
void Tqxversion::verInfo() const { verInfo(std::cout); }

}  // namespace ordex
