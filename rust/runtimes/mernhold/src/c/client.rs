//! The client side over `libwayland-client.so.0`.
