/* Embeds the built-in decoder tables, a raw float32 file, as read-only data. */
    .section .rodata
    .balign 64
    .global sferavoxBuiltInTables
    .type sferavoxBuiltInTables, @object
sferavoxBuiltInTables:
    .incbin SFERAVOX_BUILTIN_TABLES_FILE
    .global sferavoxBuiltInTablesEnd
sferavoxBuiltInTablesEnd:
    .size sferavoxBuiltInTables, sferavoxBuiltInTablesEnd - sferavoxBuiltInTables
    .section .note.GNU-stack,"",@progbits
