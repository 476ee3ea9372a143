// Public keys from PEM text: the form `openssl pkey -pubout` and most identity providers give.
#pragma once

#include <string_view>
#include <vector>

#include "auth/verification_key.h"
#include "core/result.h"

namespace tolvane {

// Every key of the text's PEM blocks, in order, none with a kid: "PUBLIC KEY" (SubjectPublicKeyInfo,
// any supported type), "RSA PUBLIC KEY" (PKCS#1) and "CERTIFICATE" (its subject's key; the
// certificate itself is not judged). Several blocks allow a rotation: old and new key in one file.
// "EC PARAMETERS" blocks are skipped; a private key, any other block, a block that does not
// decode, or a key publicKeyType refuses is an error naming the block by its number from 1.
Result<std::vector<VerificationKey>> readPemKeys(std::string_view text);

}  // namespace tolvane
