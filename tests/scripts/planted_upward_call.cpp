// Planted for layer_link_check_test.sh: an object of the bottom layer that calls up into services.
// Nothing calls it, so only a check that links every object of the layer can see the call.
#include "services/crypto_service.h"

namespace appshell::planted {

QString encryptFromBelow(const CryptoService& crypto, const QString& text) { return crypto.encryptString(text); }

}  // namespace appshell::planted
