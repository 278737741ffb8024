// quorvel-helper-service: started by the service manager, never by hand.
#include "service/service_host.hpp"

int main() { return qh::service::run_service_dispatch(); }
