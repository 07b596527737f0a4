# Writes a C file that carries the shell module's bytes between the symbols
# kiv_shell_module_start and kiv_shell_module_end.
#   cmake -DMODULE=<module file> -DOUT=<file.c> -P embed_module.cmake
# The module's hash is part of the C text, so a compiler cache that hashes
# the source (not the file .incbin reads) still sees every new module.
file(SHA256 ${MODULE} hash)
file(WRITE ${OUT} "/* The shell module, made by embed_module.cmake. */
__asm__(\".section .rodata.kiv_shell_module,\\\"a\\\"\\n\"
        \".balign 4096\\n\"
        \".globl kiv_shell_module_start\\n\"
        \".hidden kiv_shell_module_start\\n\"
        \"kiv_shell_module_start:\\n\"
        \".incbin \\\"${MODULE}\\\"\\n\"
        \".globl kiv_shell_module_end\\n\"
        \".hidden kiv_shell_module_end\\n\"
        \"kiv_shell_module_end:\\n\"
        \".previous\\n\");
__attribute__((used)) static const char kiv_shell_module_sha256[] = \"${hash}\";
")
