// The values of build.settings that vite.config.ts defines for the interface.
declare const __DATABASE_NAME__: string
declare const __MAX_PASSWORD_LENGTH__: number
declare const __MAX_DECRYPT_BATCH__: number
