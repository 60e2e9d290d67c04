// Entry point until the window shell is built: there is nothing to show yet.
#include <iostream>

int main() {
    std::cerr << "خطا در اجرای برنامه: " << "this build has no window shell" << "\n";
    return 0;
}
