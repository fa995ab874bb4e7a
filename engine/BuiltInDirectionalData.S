/* Embeds the built-in directional model of the measured head (its stored form, see engine/DirectionalHrtfsFile.h) as read-only data. */
    .section .rodata
    .balign 16
    .global sferavoxBuiltInDirectional
    .type sferavoxBuiltInDirectional, @object
sferavoxBuiltInDirectional:
    .incbin SFERAVOX_BUILTIN_DIRECTIONAL_FILE
    .global sferavoxBuiltInDirectionalEnd
sferavoxBuiltInDirectionalEnd:
    .size sferavoxBuiltInDirectional, sferavoxBuiltInDirectionalEnd - sferavoxBuiltInDirectional
    .section .note.GNU-stack,"",@progbits
